// pkexec relaunch: started detached in a session of its own with a pipe on its standard output; one line from
// the elevated copy means the prompt was accepted.
#include "backend/installer/elevation.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/installer/hidden_process.h"
#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_files.h"
#include "platform/program_paths.h"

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
  // A session of its own: the elevated copy outlives this console and its terminal.
  pid_t pid = -1;
  const bool started = SpawnHidden(full, out[1], true, POSIX_SPAWN_SETSID, pid);
  close(out[1]);
  if (!started) {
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
  // Only an elevated copy acts for the user pkexec names, as the known folders do.
  if (const char* v = std::getenv("PKEXEC_UID"); v && *v && geteuid() == 0) {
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

}  // namespace installer
