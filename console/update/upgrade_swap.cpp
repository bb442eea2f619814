// The root side of the upgrade: its arguments, its own folders and programs, and the swap script run from a
// folder only root can write.
#include "console/update/upgrade_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console/update/upgrade_handover.h"
#include "platform/known_folders.h"
#include "platform/privilege.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace upgrade {
namespace {

constexpr int kMaxLooks = 600;           // the longest wait a caller may ask for, in pauses
constexpr size_t kMaxPauseLength = 6;    // "0.0001" .. "1"

int Refuse(const std::string& why) {
  std::fprintf(stderr, "upgrade-swap: %s\n", why.c_str());
  return 1;
}

bool Digits(const std::string& s, size_t maxLength) {
  if (s.empty() || s.size() > maxLength) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Sha256Text(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A pause of at most one second, as sleep takes it.
bool PauseText(const std::string& s) {
  if (s.empty() || s.size() > kMaxPauseLength || s.front() == '.' || s.back() == '.') return false;
  int dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  if (dots > 1) return false;
  const double value = std::strtod(s.c_str(), nullptr);
  return value > 0 && value <= 1;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int RunUpgradeSwap(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kSwapSwitch) != 0) return Refuse("not the swap switch");
  if (geteuid() != 0 || getuid() != 0) return Refuse("needs root");
  // The only values a caller gives; anything else, the folders and programs above all, is refused.
  static const char* const kKnown[] = {"--pid",          "--version",        "--console-file", "--console-sha256",
                                       "--service-file", "--service-sha256", "--wait-looks",   "--stop-looks",
                                       "--pause"};
  std::map<std::string, std::string> given;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return Refuse("unknown argument " + name);
    if (i + 1 >= argc) return Refuse("missing value for " + name);
    if (!given.emplace(name, argv[i + 1]).second) return Refuse("twice: " + name);
  }
  auto value = [&given](const char* name) {
    auto it = given.find(name);
    return it == given.end() ? std::string() : it->second;
  };
  const std::string console = value("--console-file"), service = value("--service-file");
  if (!Digits(value("--pid"), 10)) return Refuse("--pid needs digits");
  if (!IsUpgradeVersion(value("--version"))) return Refuse("--version needs digits and dots");
  if (console.empty() && service.empty()) return Refuse("nothing to install");
  if (!console.empty() && (!IsCleanAbsolutePath(console) || !Sha256Text(value("--console-sha256")))) {
    return Refuse("bad console package");
  }
  if (!service.empty() && (!IsCleanAbsolutePath(service) || !Sha256Text(value("--service-sha256")))) {
    return Refuse("bad service package");
  }
  for (const char* looks : {"--wait-looks", "--stop-looks"}) {
    const std::string v = value(looks);
    if (!v.empty() && (!Digits(v, 3) || std::atoi(v.c_str()) > kMaxLooks)) return Refuse(std::string("bad ") + looks);
  }
  if (!value("--pause").empty() && !PauseText(value("--pause"))) return Refuse("bad --pause");

  // This machine's own folders and programs, resolved here.
  platform::RefuseFolderOverridesUnlessTesting();
  const std::string installDir = InstallFolder();
  const std::string dataDir = MachineDataFolder();
  const std::string systemctl = platform::ProgramPath("systemctl");
  const std::string setpriv = platform::ProgramPath("setpriv");
  const std::string shell = platform::ProgramPath("sh");
  if (!IsCleanAbsolutePath(installDir) || !IsCleanAbsolutePath(dataDir) || systemctl.empty() || setpriv.empty() ||
      shell.empty()) {
    return Refuse("this machine's folders or programs cannot be used");
  }
  // The script stages and renames programs by name in the install folder: only in one nobody else can change.
  // (A missing one is the script's to report.)
  struct stat st {};
  if (lstat(installDir.c_str(), &st) == 0 && !IsRootOnlyFolderChain(installDir)) {
    return Refuse("the install folder is not root's alone");
  }

  // The script goes into a fresh folder of root's under a temporary folder that nobody else can rearrange.
  std::string temp = platform::TempDir().string();
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  if (!IsCleanAbsolutePath(temp) || !IsRootOnlyFolderChain(temp)) return Refuse("no temporary folder of root's");
  std::string folder = temp + "/quelmora-swap.XXXXXX";
  if (!mkdtemp(folder.data())) return Refuse("cannot make a temporary folder");
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const char* kScript = "upgrade-swap.sh";
  const int fd = dir < 0 ? -1 : openat(dir, kScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool written = fd >= 0 && WriteAll(fd, SwapScriptText());
  if (fd >= 0 && close(fd) != 0) written = false;
  int code = 1;
  if (written) {
    std::vector<std::string> args = {shell,        folder + "/" + kScript, "--install-dir", installDir,
                                     "--data-dir", dataDir,                "--systemctl",   systemctl,
                                     "--setpriv",  setpriv,                "--pid",         value("--pid"),
                                     "--version",  value("--version")};
    for (const char* name : {"--console-file", "--console-sha256", "--service-file", "--service-sha256",
                             "--wait-looks", "--stop-looks", "--pause"}) {
      if (!value(name).empty()) args.insert(args.end(), {name, value(name)});
    }
    platform::SpawnRequest request;
    request.argv = args;
    // The script tells the caller on standard output that it runs, once its own checks have passed.
    request.stdoutFd = platform::kSpawnInherit;
    request.stderrFd = platform::kSpawnInherit;
    pid_t pid = -1;
    std::string error;
    if (platform::SpawnChild(request, pid, &error)) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } else {
      Refuse(error);
    }
  } else {
    Refuse("cannot write the swap script");
  }
  if (dir >= 0) {
    unlinkat(dir, kScript, 0);
    close(dir);
  }
  rmdir(folder.c_str());
  return code;
}

}  // namespace upgrade
