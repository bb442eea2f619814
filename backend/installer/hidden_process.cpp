// RunHiddenWait on posix_spawn: its own process group so that a script's children end with it at the limit.
#include "backend/installer/hidden_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/process_runner.h"

namespace installer {

bool SpawnHidden(const std::vector<std::string>& argv, int outFd, bool keepStderr, short spawnFlags, pid_t& pid) {
  platform::SpawnRequest request;
  request.argv = argv;
  request.stdoutFd = outFd >= 0 ? outFd : platform::kSpawnNull;
  request.stderrFd = keepStderr ? platform::kSpawnInherit : platform::kSpawnNull;
  if (spawnFlags & POSIX_SPAWN_SETSID) request.group = platform::SpawnGroup::OwnSession;
  else if (spawnFlags & POSIX_SPAWN_SETPGROUP) request.group = platform::SpawnGroup::OwnGroup;
  return platform::SpawnChild(request, pid);
}

bool RunHiddenWait(const std::string& program, const std::vector<std::string>& args, int timeoutMs, int& exitCode) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  if (!SpawnHidden(argv, -1, false, POSIX_SPAWN_SETPGROUP, pid)) return false;

  exitCode = 1;
  const uint64_t deadline = platform::MonotonicNs() / 1000000 + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) exitCode = 128 + WTERMSIG(status);
      return true;
    }
    // A host that ignores SIGCHLD has its children reaped for it: the program has ended, its code is lost.
    if (w < 0 && errno == ECHILD) return true;
    if (platform::MonotonicNs() / 1000000 >= deadline) break;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  exitCode = 1;
  return false;
}

}  // namespace installer
