// The hand-over's checks, its private folder and the start of the fixed helper scripts.
#include "console/update/upgrade_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "backend/installer/elevation.h"
#include "console/update/upgrade_swap.h"
#include "backend/service_backend.h"
#include "engine/json/json_value.h"
#include "platform/known_folders.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "services/update/update_client.h"

namespace upgrade {

// The generated texts of resources/upgrade-restart.sh and resources/upgrade-swap.sh.
extern const unsigned char kRestartScriptData[];
// Must be the exact byte count of the array: the text is built from pointer and size, so no
// closing NUL is looked for.
extern const unsigned long kRestartScriptSize;
extern const unsigned char kSwapScriptData[];
extern const unsigned long kSwapScriptSize;

namespace {

constexpr size_t kMaxVersionLength = 32;
constexpr const char* kConsoleProgram = "quelmora";
constexpr const char* kBadPackagePlace = "安装包不在升级目录中，已拒绝升级";
constexpr const char* kBadPackageSum = "安装包校验失败（SHA-256 不匹配），已拒绝升级";
constexpr const char* kNoPackage = "没有可安装的新版本文件";
// A printf format with exactly one %s, which StartSwapScript fills with the installed console's
// path.
constexpr const char* kNotInstalled = "已安装的程序 %s 不存在或不归 root 所有，无法以管理员方式替换，请重新安装后台服务";
constexpr const char* kBadVersionText = "新版本号无效，已拒绝升级";
constexpr size_t kReportReadMax = 2047;

bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed: the UTF-8 byte 0xE4 would then read as -28 and count as a control
    // character. As unsigned it is 228 and passes, so non-ASCII paths stay usable.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Absolute, one line and without "." or ".." steps or empty steps.
bool IsCleanAbsolute(const std::string& path) {
  // "/" alone is refused here for its length, so a caller that accepts the root folder has to test
  // for it separately.
  if (path.size() < 2 || path[0] != '/' || HasControl(path)) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(start, end - start);
    // An empty step is allowed only at the very end, as one trailing slash. "/a/" ends with an
    // empty step at end == 3 == size and passes; "/a//b" has one at end == 3 of 5 and fails.
    if (step.empty() ? end != path.size() : (step == "." || step == "..")) return false;
    start = end + 1;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The root folder keeps its only slash: "/a//" becomes "/a", but "/" stays "/".
  return s;
}

bool VerifyPackage(const std::string& path, const std::string& sha256, std::string& reason) {
  // The place is tested first, so a file outside the updates folder is never opened or hashed.
  if (!IsPathInside(path, UpdatesRoot())) {
    reason = kBadPackagePlace;
    return false;
  }
  struct stat st {};
  std::string actual;
  // Runs from cheap to costly, with the hashing last. lstat does not follow a link, so a link to a
  // matching file is refused too. A malformed digest, a missing file and a wrong digest all give
  // the same reason text.
  if (!qm::IsSha256Hex(sha256) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !qm::FileSha256Hex(path, actual) || Lower(actual) != Lower(sha256)) {
    reason = kBadPackageSum;
    return false;
  }
  return true;
}

}  // namespace

// Exported so that the root side in upgrade_swap.cpp holds its arguments to the same path rule as
// this side.
bool IsCleanAbsolutePath(const std::string& path) { return IsCleanAbsolute(path); }

std::string MachineDataFolder() { return WithoutTrailingSlash(platform::ProgramDataQuelmoraDir().string()); }

bool IsRootOnlyFolderChain(const std::string& folder) {
  if (!IsCleanAbsolute(folder) && folder != "/") return false;
  // The folder itself, then each folder above it, up to the root.
  for (size_t end = folder.size();; end = folder.rfind('/', end - 1)) {
    // For "/usr/lib", end runs 8, 4, 0 and the names are "/usr/lib", "/usr" and "/". At 0 the
    // substring would be empty, so the root is named explicitly, and it is checked before the
    // function returns true.
    const std::string name = end == 0 ? std::string(1, '/') : folder.substr(0, end);
    struct stat st {};
    // lstat makes a link anywhere in the chain fail as "not a folder", even when root owns it. A
    // folder that cannot be examined fails as well.
    if (lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // Write permission for group or others is tolerated only with the sticky bit, which keeps
    // other users from renaming or removing root's entries.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (end == 0) return true;
  }
}

bool IsRootsOwnProgram(const std::string& path) {
  if (!IsCleanAbsolute(path)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  const size_t slash = path.rfind('/');
  // For a program directly under the root, such as "/prog", the slash is at 0 and the cut would
  // leave an empty name, so "/" is passed instead.
  return IsRootOnlyFolderChain(slash == 0 ? std::string(1, '/') : path.substr(0, slash));
}

bool IsUpgradeVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  // With leading dots refused here and only digits and dots allowed below, an accepted version
  // begins with a digit and cannot be mistaken for an option by a script.
  if (version.front() == '.' || version.back() == '.' || version.find("..") != std::string::npos) return false;
  return std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool IsPathInside(const std::string& path, const std::string& folder) {
  const std::string base = WithoutTrailingSlash(folder);
  if (!IsCleanAbsolute(path) || !IsCleanAbsolute(base)) return false;
  // The slash after the base keeps out neighbours that share its beginning: with base
  // "/u/updates", "/u/updates-old/x" has '-' there and fails. "/u/updates/" fails on length, as it
  // names the folder itself. Only texts are compared; whether the file exists and is a regular one
  // is for the caller to check.
  return path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

std::string UpdatesRoot() { return (platform::LocalAppDataDir() / "Quelmora" / "updates").string(); }

bool VerifyPendingUpgrade(const PendingUpgrade& pending, std::string& reason) {
  if (pending.desktopPath.empty() && pending.servicePath.empty()) {
    reason = kNoPackage;
    return false;
  }
  // The first package that fails ends the check, so reason describes that one only. A digest
  // without a path is ignored.
  if (!pending.desktopPath.empty() && !VerifyPackage(pending.desktopPath, pending.desktopSha256, reason)) return false;
  if (!pending.servicePath.empty() && !VerifyPackage(pending.servicePath, pending.serviceSha256, reason)) return false;
  return true;
}

std::string BuildUpgradeComponentsJson(const PendingUpgrade& pending) {
  std::string out = "[";
  auto add = [&out](const char* name, const std::string& path, const std::string& sha256) {
    if (path.empty()) return;
    // The opening bracket is already in out, so a length above 1 means an object came before. With
    // only a service package no comma is written.
    if (out.size() > 1) out += ",";
    out += "{\"name\":\"";
    out += JsonEscapeMinimal(name);
    out += "\",\"path\":\"";
    out += JsonEscapeMinimal(path);
    out += "\",\"sha256\":\"";
    out += JsonEscapeMinimal(sha256);
    out += "\"}";
  };
  add("desktop", pending.desktopPath, pending.desktopSha256);
  add("service", pending.servicePath, pending.serviceSha256);
  out += "]";
  return out;
}

std::string UpgradeWorkFolder() {
  // The user id in the name keeps users who share one temporary folder from colliding.
  const std::string folder = WithoutTrailingSlash(platform::TempDir().string()) + "/quelmora-upgrade-" +
                             std::to_string(geteuid());
  if (!IsCleanAbsolute(folder)) return {};
  // An existing name is normal, since the folder stays between calls. mkdir also reports EEXIST
  // for a link or a file, so the checks below run in either case.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else's folder, or a link planted under the name, is never used.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  // The umask may have narrowed the mode mkdir was given, or an older folder may carry another
  // one. This comes after the owner check, so only this user's own folder is changed.
  if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) return {};
  // The trailing slash is part of the result: callers append a bare file name.
  return folder + "/";
}

std::string UpgradeDonePath(uint32_t pid) {
  const std::string folder = UpgradeWorkFolder();
  if (folder.empty()) return {};
  return folder + "qm_upgrade_" + std::to_string(pid) + ".done";
}

std::string InstallFolder() { return WithoutTrailingSlash(platform::ProgramFilesDir().string()); }

std::string InstalledConsolePath() { return InstallFolder() + "/" + kConsoleProgram; }

bool RunCmdScript(const std::string& content, const std::string& fileName, const std::vector<std::string>& args) {
  const std::string folder = UpgradeWorkFolder();
  const std::string shell = platform::ProgramPath("sh");
  // A slash in the file name would let the script land outside the private folder.
  if (folder.empty() || shell.empty() || fileName.empty() || fileName.find('/') != std::string::npos) return false;
  const std::string path = folder + fileName;
  // Clears a leftover of the same name, without which O_EXCL below would make the open fail. The
  // usual result is that nothing was there, so it is not checked.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == content.size();
  // close can report a write error that write did not, and a script cut short must not run.
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    return false;
  }
  platform::SpawnRequest request;
  request.argv = {shell, path};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // A session of its own: the script outlives this console.
  request.group = platform::SpawnGroup::OwnSession;
  pid_t pid = -1;
  const bool started = platform::SpawnChild(request, pid);
  if (started) {
    // Collects the child's exit status so that it does not remain a zombie while this console
    // lives. The status is dropped: the caller learns only that the script was started, not how it
    // ended.
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  // A script that never ran cannot remove itself.
  if (!started) unlink(path.c_str());
  return started;
}

const std::string& RestartScriptText() {
  static const std::string text(reinterpret_cast<const char*>(kRestartScriptData), kRestartScriptSize);
  return text;
}

const std::string& SwapScriptText() {
  static const std::string text(reinterpret_cast<const char*>(kSwapScriptData), kSwapScriptSize);
  return text;
}

bool StartRestartScript(const std::string& donePath, uint32_t pid, const UpgradeTimings& timings) {
  if (!IsCleanAbsolute(donePath)) return false;
  std::vector<std::string> args = {"--done", donePath, "--exe", InstalledConsolePath(), "--data-dir", MachineDataFolder(),
                                   "--looks", std::to_string(timings.doneLooks), "--pause", timings.pause};
  // Without notify-send the console still starts; only the notice is lost.
  const std::string notify = platform::ProgramPath("notify-send");
  if (!notify.empty()) {
    args.push_back("--notify-send");
    args.push_back(notify);
  }
  // The process id in the name keeps two consoles from replacing each other's script.
  return RunCmdScript(RestartScriptText(), "qm_restart_" + std::to_string(pid) + ".sh", args);
}

bool StartSwapScript(const PendingUpgrade& pending, const std::string& version, uint32_t pid,
                     const UpgradeTimings& timings, std::string* reason) {
  // Collected locally because reason may be null while VerifyPendingUpgrade needs a string to
  // write to.
  std::string why;
  if (!IsUpgradeVersion(version)) {
    why = kBadVersionText;
  } else if (VerifyPendingUpgrade(pending, why)) {
    // pkexec runs a program that nobody but root can change while its prompt is open; the script it carries and
    // every folder and program it uses are the root side's own.
    const std::string program = InstalledConsolePath();
    if (IsRootsOwnProgram(program)) {
      // After the switch come strict name and value pairs, which RunUpgradeSwap reads two at a
      // time. The timings are not checked here; the root side refuses more than 600 looks or a
      // pause above one second.
      std::vector<std::string> args = {kSwapSwitch,   "--pid",        std::to_string(pid),
                                       "--version",   version,        "--wait-looks",
                                       std::to_string(timings.consoleExitLooks), "--stop-looks",
                                       std::to_string(timings.serviceStopLooks), "--pause", timings.pause};
      if (!pending.desktopPath.empty()) {
        // The root side accepts digests in lower case only, while VerifyPackage ignores case.
        // Without Lower an upper-case digest would pass here and be refused after the prompt.
        args.insert(args.end(), {"--console-file", pending.desktopPath, "--console-sha256", Lower(pending.desktopSha256)});
      }
      if (!pending.servicePath.empty()) {
        args.insert(args.end(), {"--service-file", pending.servicePath, "--service-sha256", Lower(pending.serviceSha256)});
      }
      // Cleared before the prompt, so that a false result from here on can be told from a failed
      // check, which leaves a text.
      if (reason) reason->clear();
      return installer::RelaunchElevatedProgram(program, args);
    }
    char text[512];
    std::snprintf(text, sizeof text, kNotInstalled, program.c_str());
    why = text;
  }
  if (reason) *reason = why;
  return false;
}

std::string LastUpgradeReportPath() { return MachineDataFolder() + "/logs/update-result.json"; }

std::string UpgradeLogPath() { return MachineDataFolder() + "/logs/updates.log"; }

bool LastUpgradeWarning(std::string& line) {
  // O_NONBLOCK keeps the open from hanging if a named pipe lies under this name; the file type
  // check below then turns it away.
  int fd = open(LastUpgradeReportPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Examines the opened descriptor, not the path, so the file checked is the one that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::string text(kReportReadMax, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == 0) return false;
  // Drops the unused zero bytes, which would otherwise reach the parser as part of the text.
  text.resize(got);
  qm::JsonValue doc;
  if (!qm::ParseJson(text, doc)) return false;
  const qm::JsonValue& ok = doc.Get("ok");
  // Only a real boolean false counts as a failed upgrade; the string "false" shows nothing.
  if (!(ok.kind == qm::JsonKind::Bool && !ok.boolean)) return false;
  const qm::JsonValue& v = doc.Get("version");
  const qm::JsonValue& r = doc.Get("reason");
  const std::string version = v.kind == qm::JsonKind::String ? v.text : std::string();
  std::string reason = r.kind == qm::JsonKind::String ? r.text : std::string();
  if (reason.empty()) reason = "后台服务换包失败";
  line = "[警告] 上次升级到 v" + version + " 未完成：" + reason + "（详见 " + UpgradeLogPath() + "）";
  return true;
}

}  // namespace upgrade
