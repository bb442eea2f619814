// pkexec relaunch: started detached in a session of its own with a pipe on its standard output; one line from
// the elevated copy means the prompt was accepted.
#include "backend/installer/elevation.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_files.h"
#include "platform/program_paths.h"

extern char** environ;

namespace installer {
namespace {

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool IsProcessElevated() { return geteuid() == 0; }

bool RelaunchElevated(const std::string& arguments) {
  std::string self = ModuleFilePath();
  if (self.empty()) return false;
  std::vector<std::string> args;
  std::istringstream in(arguments);
  for (std::string word; in >> word;) args.push_back(word);
  return RelaunchElevatedProgram(self, args);
}

bool RelaunchElevatedProgram(const std::string& program, const std::vector<std::string>& args) {
  const std::string pkexec = platform::ProgramPath("pkexec");
  if (pkexec.empty() || program.empty() || program[0] != '/') return false;
  std::vector<std::string> full = {pkexec};
  // pkexec clears the environment: the display reaches the elevated copy through env's arguments.
  std::vector<std::string> keep;
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* v = std::getenv(name); v && *v) keep.push_back(std::string(name) + "=" + v);
  }
  if (!keep.empty()) {
    const std::string env = platform::ProgramPath("env");
    if (env.empty()) return false;
    full.push_back(env);
    full.insert(full.end(), keep.begin(), keep.end());
  }
  full.push_back(program);
  full.insert(full.end(), args.begin(), args.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: the elevated copy outlives this console and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (const std::string& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, pkexec.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }

  // The prompt may stay open as long as the user likes: read until the first line or the end of the pipe.
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || line.size() > 256) break;
    line += c;
  }
  close(out[0]);
  if (line == kElevatedHandshake) {
    // Collected whenever it ends, so it never stays a zombie.
    std::thread([pid] { WaitExit(pid); }).detach();
    return true;
  }
  WaitExit(pid);  // 126 (dismissed), 127 (refused) or a failed start: all a refused elevation
  return false;
}

void AnnounceElevatedStart() {
  std::string text = std::string(kElevatedHandshake) + "\n";
  ssize_t ignored = write(1, text.data(), text.size());
  (void)ignored;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}

bool FindInstallingUser(InstallingUser& user) {
  uid_t uid = getuid();
  if (const char* v = std::getenv("PKEXEC_UID"); v && *v) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || n > 0xfffffffful) return false;
    uid = static_cast<uid_t>(n);
  }
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  user.uid = uid;
  user.gid = found->pw_gid;
  user.name = found->pw_name ? found->pw_name : "";
  user.home = found->pw_dir ? found->pw_dir : "";
  return !user.name.empty();
}

std::string UserAppDataDir(const InstallingUser& user) {
  if (const char* v = std::getenv("QUELMORA_APPDATA"); v && *v) return v;
  return JoinPath(user.home, ".config");
}

}  // namespace installer
