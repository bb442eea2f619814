// The installer script's tree under a test's root, as the install flow leaves it for the script: the stand-ins,
// the source folder (root's alone) with the script the executable carries and the staged files, a TUN/TAP device
// node, and the script's arguments for folders under that root.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_resources.h"
#include "services/update/update_client.h"
#include "tests/backend/installer/installer_stand_ins.h"

namespace qmtest {

struct InstallScriptTree {
  std::filesystem::path root, tools, src, script, dataDir;
  std::string serviceContent;

  // False when a part could not be made.
  bool Make(const std::filesystem::path& base, const std::filesystem::path& data, int groupId) {
    root = base;
    dataDir = data;
    tools = root / "tools";
    src = root / "src";
    script = src / installer::kInstallScriptName;
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(src);
    chmod(src.c_str(), 0700);
    std::filesystem::create_directories(root / "dev/net");
    if (mknod((root / "dev/net/tun").c_str(), S_IFCHR | 0600, makedev(10, 200)) != 0) return false;
    WriteSystemctl(tools);
    WriteGroupTools(tools, groupId);
    return installer::ExtractResourceToFile(installer::kResourceInstallScript, script.string());
  }

  // The staged files as the installer leaves them for the script.
  void Stage(const std::string& service) {
    serviceContent = service;
    WriteText(src / "quelmora-service", service);
    WriteText(src / "config.json", R"({"controller":"https://c","token":"t"})");
    WriteText(src / "quelmora.service", "[Service]\nExecStart=/x\n");
    WriteText(src / "quelmora.desktop", "[Desktop Entry]\nName=Quelmora\n");
    WriteText(src / "QuelmoraTray.desktop", "[Desktop Entry]\nExec=x --minimized\n");
  }

  std::string Sha(const std::string& content) {
    WriteText(root / "hash-me", content);
    std::string hex;
    qm::FileSha256Hex((root / "hash-me").string(), hex);
    std::filesystem::remove(root / "hash-me");
    return hex;
  }

  // The script and its arguments (without the installing user's), the service program vouched for by `sha`
  // (the staged program's own digest when empty).
  std::vector<std::string> Args(const std::string& sha = {}) {
    return {script.string(),
            "--source", src.string(),
            "--install-dir", (root / "opt/quelmora").string(),
            "--data-dir", dataDir.string(),
            "--unit-dir", (root / "etc/systemd/system").string(),
            "--apps-dir", (root / "usr/share/applications").string(),
            "--tun-device", (root / "dev/net/tun").string(),
            "--sha256", sha.empty() ? Sha(serviceContent) : sha,
            "--network-id", "8056c2e21c000001",
            "--auto-join", "True",
            "--firewall", "ok",
            "--systemctl", (tools / "systemctl").string(),
            "--getent", (tools / "getent").string(),
            "--groupadd", (tools / "groupadd").string(),
            "--usermod", (tools / "usermod").string(),
            "--look-pause", "0.01"};
  }
};

}  // namespace qmtest
