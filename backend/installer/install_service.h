// Installing the background service (package download, private staging, the installer script) and starting the
// installed console afterwards.
#pragma once
#include <string>

#include "services/update/update_client.h"

namespace installer {

struct InstallOptions {
  std::string controllerBaseUrl;  // empty = the console's controller setting
  qm::UpdateHttpOptions http;     // caFile empty = the console's controller setting
};

// Installs and confirms the service. `message` gets one "ERROR ..." text for a failure before the script runs,
// otherwise the install result file's content (the script's status lines), whatever happened.
bool InstallBackgroundService(std::string& message, const InstallOptions& options = InstallOptions());

// Starts the installed console with "--minimized", detached, as the user this process acts for (never as root
// on a user's behalf). False when the console is not installed or cannot be started.
bool LaunchInstalledClient();

// The files the script installs, made from the resources and from numbers and checked paths only.
std::string RenderServiceUnit(const std::string& servicePath);
std::string RenderDesktopEntry(const std::string& consolePath, const std::string& workFolder, bool autostart);
std::string RenderConfigJson(const std::string& controller, const std::string& token, const std::string& networkId,
                             const std::string& deviceName, bool autoJoin);

// Where the script installs: the install folder, the machine data folder, the unit folder, the desktop entry
// folder and the TUN/TAP device (the last three below QUELMORA_INSTALL_ROOT when it is set).
struct InstallPlaces {
  std::string installDir;
  std::string dataDir;
  std::string unitDir;
  std::string appsDir;
  std::string tunDevice;
};
InstallPlaces CurrentInstallPlaces();

// Removes the firewall rules of those names from the engine's nftables table; true when nothing failed.
bool RemoveFirewallRulesNamed(const std::vector<std::string>& names);

}  // namespace installer
