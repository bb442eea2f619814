// Constants of the installer and of service control: names, places, resource ids and every wait.
#pragma once
#include <cstdint>

namespace installer {

// Resources compiled into the executable. The adapter driver's files (200, 202, 203) have no counterpart here:
// the kernel's TUN/TAP device stands for them.
inline constexpr int kResourceInstallScript = 201;
inline constexpr int kResourceServiceUnit = 204;

inline constexpr const char* kServiceUnitName = "quelmora.service";
inline constexpr const char* kServiceDisplayName = "Quelmora 组网服务";
inline constexpr const char* kServiceDescription =
    "Quelmora 广域网 P2P 组网后台服务：开机自启，建立加密隧道并经本地套接字 /run/quelmora/service.sock 供桌面端管理。";

// File names inside the install folder and the setup folder.
inline constexpr const char* kServiceProgramName = "quelmora-service";
inline constexpr const char* kConsoleProgramName = "quelmora";
inline constexpr const char* kInstallScriptName = "install-client.sh";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kInstallResultName = "install-result.txt";
inline constexpr const char* kSetupFolderName = "QuelmoraSetup";
inline constexpr const char* kAutostartEntryName = "QuelmoraTray.desktop";
inline constexpr const char* kDesktopEntryName = "quelmora.desktop";
inline constexpr const char* kAutostartComment = "Quelmora 托盘客户端：登录后自动运行，托盘图标提供主窗口 / IP显示 / 退出服务";
inline constexpr const char* kDesktopEntryComment = "Quelmora · 广域网 P2P 组网客户端（关闭窗口后缩到托盘）";

// Where the script puts the unit and the desktop entry (QUELMORA_INSTALL_ROOT prefixes both, and the device, for
// tests that install into a temporary tree).
inline constexpr const char* kUnitFolder = "/etc/systemd/system";
inline constexpr const char* kApplicationsFolder = "/usr/share/applications";
inline constexpr const char* kTunDevice = "/dev/net/tun";
inline constexpr const char* kInstallRootVariable = "QUELMORA_INSTALL_ROOT";

// The manifest asked for the service package.
inline constexpr const char* kUpdatePlatform = "linux";
inline constexpr const char* kCurrentVersion = "1.1.86";
inline constexpr const char* kServiceComponent = "service";

// The UDP port of the engine whose firewall rules the install opens, and the older ports whose rules it removes.
inline constexpr int kEnginePort = 19972;
inline constexpr int kOldEnginePorts[] = {9993, 19993};

// Waits, in ms.
inline constexpr int kInstallScriptTimeoutMs = 300000;
inline constexpr int kFolderRemovalTimeoutMs = 15000;
inline constexpr int kSystemctlTimeoutMs = 15000;
// A service start is watched for this many looks, this far apart.
inline constexpr int kStartLooks = 40;
inline constexpr int kStartLookPauseMs = 250;

// ReadSmallTextFile reads files of 1 byte up to this size.
inline constexpr int64_t kSmallTextFileMax = 1048576;

// The one line an elevated copy writes to its standard output as soon as it runs.
inline constexpr const char* kElevatedHandshake = "quelmora-elevated";
// pkexec's exit codes for a dismissed prompt and for a refused authorisation.
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationRefused = 127;

}  // namespace installer
