// A pidfd turns readable when its process ends (a zombie counts as ended), whoever the process's parent is.
#include "console/app/await_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

bool AwaitProcessExit(uint32_t pid, int timeoutMs) {
  if (pid == 0 || pid > 0x7FFFFFFFu || static_cast<pid_t>(pid) == getpid()) return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  const uint64_t deadline = platform::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  bool ended = false;
  for (;;) {
    const uint64_t now = platform::MonotonicNs();
    if (now >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>((deadline - now + 999999) / 1000000);
    const int r = poll(&p, 1, left);
    if (r > 0) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
  }
  close(fd);
  return ended;
}
