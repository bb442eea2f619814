// The install flow. Nothing downloaded or read from the user's files reaches a command line: the script gets
// checked values as separate arguments, and the files it installs are written here with their escaping.
#include "backend/installer/install_service.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/controller_setting.h"
#include "backend/installer/elevation.h"
#include "backend/installer/hidden_process.h"
#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_files.h"
#include "backend/installer/installer_resources.h"
#include "engine/json/json_value.h"
#include "engine/firewall/firewall_rules.h"
#include "platform/known_folders.h"
#include "platform/privilege.h"
#include "platform/program_paths.h"

namespace installer {
namespace {

// Tests raw bytes, so UTF-8 text passes: its multi-byte characters use values from 0x80 up. The
// unsigned loop variable matters, because as a signed char those bytes would be negative and count
// as below 0x20.
bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Text made up of blanks alone comes back empty, which callers treat the same as a missing value.
std::string Trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A path as one double-quoted word of a unit's command line: quotes and backslashes escaped, and the
// specifier and variable characters doubled.
std::string UnitQuote(const std::string& path) {
  // Each special character gets its prefix and is then written once by the last line of the loop:
  // /opt/a%b$c becomes "/opt/a%%b$$c", quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path as one quoted argument of a desktop entry's Exec key (quoting rule, then the string escape of the
// backslash, then the field-code percent).
std::string ExecQuote(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass runs over the quoted text, so it also doubles the backslashes the first pass
  // added. The order cannot be swapped: a$b first becomes a\$b and then a\\$b, and a single
  // backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// A desktop entry string value.
std::string EntryString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string ComputerName() {
  // The buffer starts zeroed and its last byte is withheld from the call, so a cut-off host name
  // is still terminated. On failure the device name in config.json is simply empty.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Plain concatenation: `path` has to start with a slash. A null or empty root leaves it unchanged.
std::string Prefixed(const char* root, const char* path) {
  return (root && *root) ? std::string(root) + path : std::string(path);
}

// The programs the script runs. A program that the table does not give (missing, or a stand-in refused) is
// never replaced by a guessed path.
bool ScriptPrograms(std::vector<std::string>& args) {
  // Each name doubles as the script's switch, giving pairs such as "--getent" and its path. On a
  // false return `args` may already hold the pairs before the missing program, so the caller must
  // not run the script with it.
  static const char* const kPrograms[] = {"systemctl", "getent", "groupadd", "usermod", "setpriv"};
  for (const char* name : kPrograms) {
    std::string path = platform::ProgramPath(name);
    if (path.empty()) return false;
    args.push_back(std::string("--") + name);
    args.push_back(path);
  }
  return true;
}

// The firewall rules of the engine's port through the engine's own rule layer; the old ports' rules go.
bool OpenEngineFirewall() {
  // The result reflects the new port's rules alone; a failed removal of old rules does not count.
  // Each old port yields two names, for 9993 "Quelmora P2P UDP 9993 In" and "Quelmora P2P UDP 9993
  // Out".
  bool ok = qm::AllowUdpPort(kEnginePort) == 0;
  std::vector<std::string> old;
  for (int port : kOldEnginePorts) {
    old.push_back("Quelmora P2P UDP " + std::to_string(port) + " In");
    old.push_back("Quelmora P2P UDP " + std::to_string(port) + " Out");
  }
  RemoveFirewallRulesNamed(old);
  return ok;
}

// The user's token and network id, read only from the user's own files.
void ReadUserSettings(const InstallingUser* user, std::string& token, std::string& networkId) {
  token.clear();
  networkId.clear();
  // With no known user both values stay empty, which also turns auto-join off in the caller.
  if (!user) return;
  const std::string folder = JoinPath(platform::AppDataDir().string(), "Quelmora");
  std::string text;
  // Trimming comes before the control character test, so a file ending in a line break keeps its
  // value: "abc\n" gives "abc", while "ab\nc" is dropped whole further down.
  if (ReadUserFile(JoinPath(folder, "token.txt"), user->uid, text)) token = Trim(text);
  if (ReadUserFile(JoinPath(folder, "network.txt"), user->uid, text)) networkId = Trim(text);
  // Both end up in a status line and in config.json; a line break inside would split the line.
  if (HasControl(token)) token.clear();
  if (HasControl(networkId)) networkId.clear();
}

}  // namespace

InstallPlaces CurrentInstallPlaces() {
  const char* root = platform::OverrideVariable(kInstallRootVariable);  // root's copy: only under the test switch
  InstallPlaces places;
  places.installDir = platform::ProgramFilesDir().string();
  places.dataDir = platform::ProgramDataQuelmoraDir().string();
  // With a root of /tmp/t the unit folder becomes /tmp/t/etc/systemd/system. The install and data
  // folders get no prefix here; they come from the known folders as they are.
  places.unitDir = Prefixed(root, kUnitFolder);
  places.appsDir = Prefixed(root, kApplicationsFolder);
  places.tunDevice = Prefixed(root, kTunDevice);
  return places;
}

std::string RenderServiceUnit(const std::string& servicePath) {
  const EmbeddedResource* res = FindEmbeddedResource(kResourceServiceUnit);
  if (!res) return {};
  // The length comes from the resource record, so the data needs no terminating zero.
  std::string text(reinterpret_cast<const char*>(res->data), res->size);
  text = ReplaceAll(text, "@DESCRIPTION@", kServiceDescription);
  text = ReplaceAll(text, "@DISPLAY_NAME@", kServiceDisplayName);
  // The path goes in last, so a folder name that happens to look like one of the other
  // placeholders is not replaced.
  return ReplaceAll(text, "@EXEC_START@", UnitQuote(servicePath));
}

// One template for two files: the autostart entry adds "--minimized" and the autostart key, the
// menu entry a category instead. Line breaks are not escaped here, and one inside a path would
// start a new key; the install flow rejects such paths beforehand.
std::string RenderDesktopEntry(const std::string& consolePath, const std::string& workFolder, bool autostart) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Quelmora\n";
  text += std::string("Comment=") + (autostart ? kAutostartComment : kDesktopEntryComment) + "\n";
  text += "Exec=" + ExecQuote(consolePath) + (autostart ? " --minimized" : "") + "\n";
  text += "Path=" + EntryString(workFolder) + "\n";
  text += "Terminal=false\n";
  text += autostart ? "X-GNOME-Autostart-enabled=true\n" : "Categories=Network;\n";
  return text;
}

std::string RenderConfigJson(const std::string& controller, const std::string& token, const std::string& networkId,
                             const std::string& deviceName, bool autoJoin) {
  // Written by hand: the members keep this order.
  std::string out = "{";
  out += "\"controller\":\"" + qm::JsonEscape(controller) + "\",";
  out += "\"token\":\"" + qm::JsonEscape(token) + "\",";
  out += "\"networkId\":\"" + qm::JsonEscape(networkId) + "\",";
  out += "\"deviceName\":\"" + qm::JsonEscape(deviceName) + "\",";
  out += std::string("\"autoJoin\":") + (autoJoin ? "true" : "false") + ",";
  out += "\"enableTun\":true,";
  out += "\"receiveDir\":\"\"}";
  return out;
}

// Finds rules by their comment but deletes them by handle, the number nft needs to address a
// single rule. Hence the JSON listing first and a delete script second.
bool RemoveFirewallRulesNamed(const std::vector<std::string>& names) {
  std::string listing;
  // No table means no rules to remove.
  if (!qm::RunNft({"-j", "list", "table", "inet", "quelmora"}, nullptr, &listing)) return true;
  qm::JsonValue doc;
  if (!qm::ParseJson(listing, doc)) return false;
  std::string script;
  // The listing mixes tables, chains and rules in one array; entries without a "rule" object are
  // skipped by the first test.
  for (const qm::JsonValue& item : doc.Get("nftables").items) {
    const qm::JsonValue& rule = item.Get("rule");
    if (!rule.IsObject() || rule.GetString("family") != "inet" || rule.GetString("table") != "quelmora") continue;
    const std::string comment = rule.GetString("comment");
    bool named = false;
    for (const std::string& n : names) named = named || n == comment;
    const std::string chain = rule.GetString("chain");
    // What enters the script is limited to one of two fixed chain names and a number, never free
    // text from the listing. Handle 7 in the input chain gives "delete rule inet quelmora input
    // handle 7".
    if (!named || (chain != "input" && chain != "output") || rule.Get("handle").kind != qm::JsonKind::Number) continue;
    script += "delete rule inet quelmora " + chain + " handle " + std::to_string(rule.Get("handle").AsInt64()) + "\n";
  }
  // nft applies one script as a single transaction, so either every collected rule goes or none
  // does. With nothing collected nft is not called again and the result is true.
  return script.empty() || qm::RunNft({"-f", "-"}, &script);
}

bool InstallBackgroundService(std::string& message, const InstallOptions& options) {
  message.clear();
  if (!IsProcessElevated()) {
    message = "ERROR 需要管理员权限";
    return false;
  }
  qm::UpdateManifest manifest;
  // The same address serves the manifest request here and the "controller" member of config.json
  // later, so the installed service is configured for the controller it was downloaded through.
  const std::string base = options.controllerBaseUrl.empty() ? ControllerBaseUrl() : options.controllerBaseUrl;
  qm::UpdateHttpOptions http = options.http;
  if (http.caFile.empty()) http.caFile = ControllerCaFile();
  if (!qm::CheckForUpdate(base, kUpdatePlatform, kCurrentVersion, manifest, http)) {
    message = "ERROR 无法获取升级清单：" + manifest.error;
    return false;
  }
  const qm::UpdateComponent* service = manifest.FindComponent(kServiceComponent);
  if (!service) {
    message = "ERROR 升级清单里没有 service 组件";
    return false;
  }
  const std::string setup = MakeSetupFolder();
  if (setup.empty()) {
    message = "ERROR 无法定位临时目录";
    return false;
  }
  const std::string setupParent = JoinPath(platform::TempDir().string(), kSetupFolderName);

  // A package that no 64-digit hash vouches for is never installed.
  std::string download = "安装包校验失败（SHA-256 不匹配）";
  const std::string servicePath = JoinPath(setup, kServiceProgramName);
  // A malformed hash short-circuits the download, so the message then shows the text preset in
  // `download`.
  if (!qm::IsSha256Hex(service->sha256) ||
      !qm::DownloadPackage(service->url, servicePath, service->sha256, service->size, download, http)) {
    message = "ERROR 下载服务程序失败：" + download;
    return false;
  }
  if (!ExtractDriverFiles(JoinPath(setup, "drivers"))) {
    message = "ERROR 释放内置 TAP 驱动失败";
    return false;
  }
  // The console that gets installed is a copy of the running executable, placed in the setup
  // folder under its installed name.
  const std::string self = ModuleFilePath();
  if (self.empty() || !CopyFileNoFollow(self, JoinPath(setup, kConsoleProgramName), 0755)) {
    message = "ERROR 复制客户端失败";
    return false;
  }

  const InstallPlaces places = CurrentInstallPlaces();
  InstallingUser user;
  const bool haveUser = FindInstallingUser(user);
  std::string token, networkId;
  ReadUserSettings(haveUser ? &user : nullptr, token, networkId);
  // Joining by itself needs both values; a token without a network id, or the reverse, still
  // reaches config.json but with autoJoin false.
  const bool autoJoin = !token.empty() && !networkId.empty();
  const std::string consolePath = JoinPath(places.installDir, kConsoleProgramName);
  // These paths are written into line-based files, where a line break would begin a new directive.
  const bool placesOk = !HasControl(places.installDir) && !HasControl(places.dataDir) && !HasControl(places.unitDir) &&
                        !HasControl(places.appsDir) && !HasControl(places.tunDevice);
  const std::string scriptPath = JoinPath(setup, kInstallScriptName);
  // The chain stops at its first failure, and the path check comes first so that nothing is
  // written for a bad place. The rendered files name the final install folder, not the setup
  // folder they are staged in. config.json is readable by its owner alone because it carries the
  // token.
  if (!placesOk || !ExtractResourceToFile(kResourceInstallScript, scriptPath) ||
      !WriteNewFile(JoinPath(setup, kServiceUnitName),
                    RenderServiceUnit(JoinPath(places.installDir, kServiceProgramName)), 0644) ||
      !WriteNewFile(JoinPath(setup, kAutostartEntryName), RenderDesktopEntry(consolePath, places.installDir, true),
                    0644) ||
      !WriteNewFile(JoinPath(setup, kDesktopEntryName), RenderDesktopEntry(consolePath, places.installDir, false),
                    0644) ||
      !WriteNewFile(JoinPath(setup, kConfigFileName),
                    RenderConfigJson(base, token, networkId, ComputerName(), autoJoin), 0600)) {
    message = "ERROR 释放安装脚本失败";
    return false;
  }

  // A firewall failure does not stop the install; the script is told through "--firewall failed".
  const bool firewall = OpenEngineFirewall();
  std::string expected = service->sha256;
  // The cast to unsigned char is required: tolower is undefined for negative values.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Switches and values are separate arguments, so an empty network id still fills its own slot
  // and the pairs behind it do not shift.
  std::vector<std::string> args = {scriptPath,
                                   "--source", setup,
                                   "--install-dir", places.installDir,
                                   "--data-dir", places.dataDir,
                                   "--unit-dir", places.unitDir,
                                   "--apps-dir", places.appsDir,
                                   "--tun-device", places.tunDevice,
                                   "--sha256", expected,
                                   "--network-id", networkId,
                                   "--auto-join", autoJoin ? "True" : "False",
                                   "--firewall", firewall ? "ok" : "failed"};
  const bool programsFound = ScriptPrograms(args);
  if (haveUser) {
    args.insert(args.end(), {"--user-uid", std::to_string(user.uid), "--user-gid", std::to_string(user.gid),
                             "--user-name", user.name, "--autostart-dir",
                             JoinPath(platform::AppDataDir().string(), "autostart")});
  }
  // Starts as a failure because RunHiddenWait leaves the code untouched when the shell cannot be
  // started.
  int exitCode = 1;
  const std::string shell = platform::ProgramPath("sh");
  // Without its programs the script cannot run: as a script that did not start, the message is the result file.
  const bool ended =
      programsFound && !shell.empty() && RunHiddenWait(shell, args, kInstallScriptTimeoutMs, exitCode);
  message = ReadSmallTextFile(JoinPath(places.dataDir, kInstallResultName));
  // Success needs three things: the script ended in time, returned 0 and left "OK" in its result
  // file. Exit code 0 without that text still reports false.
  const bool ok = ended && exitCode == 0 && message.find("OK") != std::string::npos;
  // Cleanup looks at the exit code, not at `ok`. After a failed or timed-out script the setup
  // folder stays.
  if (ended && exitCode == 0) {
    DeleteTree(setup);
    struct stat st {};
    const std::string rm = platform::ProgramPath("rm");
    // If the tree is still there after DeleteTree, rm gets a second try, bounded by its own time
    // limit and kept to one file system. Its outcome does not change the install result.
    if (lstat(setup.c_str(), &st) == 0 && !rm.empty()) {
      int ignored = 1;
      RunHiddenWait(rm, {"-rf", "--one-file-system", "--", setup}, kFolderRemovalTimeoutMs, ignored);
    }
    // rmdir removes empty folders only, so the parent survives while it holds anything else.
    rmdir(setupParent.c_str());
  }
  return ok;
}

// Forks twice so that the console is detached, and learns through a close-on-exec pipe whether the
// exec worked: end of file means it did, an errno value means it did not.
bool LaunchInstalledClient() {
  const std::string console = JoinPath(platform::ProgramFilesDir().string(), kConsoleProgramName);
  struct stat st {};
  if (stat(console.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  // Everything the child needs is prepared before the fork: after it only async-signal-safe calls follow.
  InstallingUser user;
  const bool elevated = IsProcessElevated();
  // A root process that finds no ordinary user to act for gives up here instead of starting the
  // console as root.
  if (!FindInstallingUser(user) || (elevated && user.uid == 0)) return false;
  std::vector<gid_t> groups(64);
  int groupCount = static_cast<int>(groups.size());
  if (elevated) {
    // When 64 slots are too few, getgrouplist fails and stores the needed count in groupCount,
    // which sizes the second try. The final resize trims the vector to the real count, since
    // setgroups is later given its size.
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) {
      groups.resize(static_cast<size_t>(groupCount));
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) return false;
    }
    groups.resize(static_cast<size_t>(groupCount));
  }
  // The environment is built from nothing, so root's own variables do not leak into the user's
  // console; the loop below copies the display and language settings that are set.
  std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "LANG", "LANGUAGE", "LC_ALL"}) {
    if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  }
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  // Set only when the folder exists, which is when the user has a login session. For uid 1000 the
  // bus address is unix:path=/run/user/1000/bus.
  if (access(runtime.c_str(), F_OK) == 0) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (access((runtime + "/bus").c_str(), F_OK) == 0) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  std::vector<char*> envp;
  // The array points into the strings of `env`, so `env` must not grow or change from here on.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string minimized = "--minimized";
  std::string path = console;
  char* argv[] = {path.data(), minimized.data(), nullptr};
  const char* home = user.home.c_str();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t first = fork();
  if (first < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (first == 0) {
    // The middle process ends at once, so the console is nobody's child here and never becomes a zombie.
    if (fork() != 0) _exit(0);
    // A new session cuts the console off from the caller's terminal and its hang-up signal.
    setsid();
    // Only the standard streams reach the console (and the report pipe until the exec).
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = 0;
    // The order is fixed: groups, then group id, then user id, because once the user id is dropped
    // the process may no longer change the others. Setting real, effective and saved ids together
    // leaves no way back to root. Any failure skips the exec.
    if (elevated && (setgroups(groups.size(), groups.data()) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                     setresuid(user.uid, user.uid, user.uid) != 0)) {
      err = errno;
    }
    if (err == 0) {
      // Runs after the switch of user, so the home folder is entered with that user's rights. An
      // unreachable home falls back to "/", and even a failure of both does not stop the start.
      if (chdir(home) != 0 && chdir("/") != 0) {
      }
      // The signal mask survives exec; without the reset the console would inherit whatever the
      // calling thread had blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If a standard stream was closed, open may itself return 0, 1 or 2; closing that would
        // undo the redirection.
        if (null > 2) close(null);
      }
      execve(path.c_str(), argv, envp.data());
      // Reached only when execve failed, as it does not return otherwise.
      err = errno;
    }
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent's copy of the write end has to go before the read, or end of file would never
  // arrive.
  close(report[1]);
  // Collects the middle process, which ends at once, so this does not wait for the console.
  while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  return n == 0;  // the pipe closed on exec: the console runs
}

}  // namespace installer
