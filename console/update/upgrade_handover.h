// The upgrade hand-over: the checks a downloaded upgrade must pass, the components list the background service
// gets, the private folder of the hand-over, and the two fixed helper scripts compiled into the program: the
// restart script run as the user, and the swap script, which only the installed console's swap switch runs as
// root (upgrade_swap.h). Values reach the scripts only as checked arguments.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace upgrade {

// The upgrade being handed over, as the update worker reported it (UTF-8).
struct PendingUpgrade {
  std::string desktopPath;
  std::string servicePath;
  std::string desktopSha256;
  std::string serviceSha256;
};

// How long the scripts wait: a pause (seconds, as sleep takes it) and how many pauses each wait lasts.
struct UpgradeTimings {
  std::string pause = "1";
  int consoleExitLooks = 60;  // the swap script waits this long for the console to end
  int serviceStopLooks = 20;  // and this long for the service to stop
  int doneLooks = 120;        // the restart script waits this long for the service's done file
};

// A version text the scripts accept: digits and dots only, 1 to 32 characters, no empty step.
bool IsUpgradeVersion(const std::string& version);

// An absolute path of one line, with no "." or ".." step and no empty step.
bool IsCleanAbsolutePath(const std::string& path);

// An absolute path of one line, with no "." or ".." step, strictly inside folder (itself absolute).
bool IsPathInside(const std::string& path, const std::string& folder);

// The folder the update worker downloads into (the local application-data folder's Quelmora/updates).
std::string UpdatesRoot();

// Every given package lies in the updates folder, names a SHA-256 of exactly 64 hex digits, and the file's own
// digest equals it; at least one package is given. False with the log text (without the "[错误] " prefix).
bool VerifyPendingUpgrade(const PendingUpgrade& pending, std::string& reason);

// The components array of the "update" request: one object per downloaded package, desktop first, no spaces.
std::string BuildUpgradeComponentsJson(const PendingUpgrade& pending);

// The hand-over's private folder ($TMPDIR/quelmora-upgrade-<uid>/, mode 0700, owned by this user, not a link),
// made when missing; empty when it cannot be had.
std::string UpgradeWorkFolder();

// The done file the background service writes for the console of this process id (in the private folder);
// empty when that folder cannot be had.
std::string UpgradeDonePath(uint32_t pid);

// The installed console, the folder of the installed programs and the machine data folder.
std::string InstallFolder();
std::string InstalledConsolePath();
std::string MachineDataFolder();

// The folder and every folder above it are root's and nobody else may change a name in them (a sticky folder
// such as /tmp counts, since only root may rename what root put there).
bool IsRootOnlyFolderChain(const std::string& folder);

// The program and every folder above it are root's and nobody else may change them (a sticky folder counts):
// what the elevation prompt runs can then not be changed while the prompt is open.
bool IsRootsOwnProgram(const std::string& path);

// Writes the script into the private folder under fileName and starts it detached as this user with /bin/sh and
// the arguments. The script removes itself when it ends.
bool RunCmdScript(const std::string& content, const std::string& fileName, const std::vector<std::string>& args);

// The two fixed scripts.
const std::string& RestartScriptText();
const std::string& SwapScriptText();

// Starts the restart script for the console of this process id: waits for the done file, then starts the
// installed console again.
bool StartRestartScript(const std::string& donePath, uint32_t pid, const UpgradeTimings& timings);

// Starts the swap for the console of this process id: the installed console's swap switch through pkexec, with
// the process id, the version, the packages, their digests and the pauses as its only arguments. The version and
// the packages must have passed IsUpgradeVersion and VerifyPendingUpgrade, and the installed console must be
// root's own (IsRootsOwnProgram); otherwise nothing runs, and `reason` (when given) says why for the run log.
// False with `reason` empty is a refused prompt.
bool StartSwapScript(const PendingUpgrade& pending, const std::string& version, uint32_t pid,
                     const UpgradeTimings& timings, std::string* reason = nullptr);

// The report of the last upgrade (the machine data folder's logs/update-result.json) and the log of upgrades.
std::string LastUpgradeReportPath();
std::string UpgradeLogPath();

// Reads the report: true with the warning line when it records a failed upgrade; false when there is nothing to
// show (missing, empty, unreadable, not JSON, "ok" absent, true or not a boolean).
bool LastUpgradeWarning(std::string& line);

}  // namespace upgrade
