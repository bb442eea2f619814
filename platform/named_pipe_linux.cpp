// Named pipe client on a Unix domain stream socket: non-blocking connect retried while the server's queue is
// full, SO_PEERCRED for the owner check, poll-bounded transfers.
#include "platform/named_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

// How often a full queue is tried again while waiting for a free instance.
constexpr uint32_t kRetryIntervalMs = 10;

}  // namespace

PipeOpenResult OpenNamedPipe(const std::string& path, uint32_t waitMs, PipeHandle& pipe) {
  pipe = kInvalidPipe;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return PipeOpenResult::OpenFailed;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(waitMs) * 1000000ull;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return PipeOpenResult::OpenFailed;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      pipe = fd;
      return PipeOpenResult::Opened;
    }
    int err = errno;
    close(fd);
    switch (err) {
      case EAGAIN:
        // Every pending slot of the server is taken: wait for one as long as the wait allows.
        break;
      case EINTR:
        break;
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
      case ENOTSOCK:
      case EPROTOTYPE:
        return PipeOpenResult::NoInstance;
      default:
        return PipeOpenResult::OpenFailed;
    }
    uint64_t now = MonotonicNs();
    if (now >= deadline) return PipeOpenResult::NoInstance;
    uint64_t leftMs = (deadline - now + 999999) / 1000000;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(leftMs, kRetryIntervalMs)));
  }
}

bool PipeServerUid(PipeHandle pipe, uint32_t& uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(pipe, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  uid = cred.uid;
  return true;
}

bool PipeServerTrusted(PipeHandle pipe) {
  uint32_t uid = 0;
  if (!PipeServerUid(pipe, uid)) return false;
  return uid == 0 || uid == static_cast<uint32_t>(geteuid());
}

bool PipeTransfer(PipeHandle pipe, void* buffer, size_t count, bool write, uint64_t deadlineNs, size_t& transferred) {
  transferred = 0;
  char* bytes = static_cast<char*>(buffer);
  while (transferred < count) {
    ssize_t n = write ? send(pipe, bytes + transferred, count - transferred, MSG_NOSIGNAL)
                      : recv(pipe, bytes + transferred, count - transferred, 0);
    if (n > 0) {
      transferred += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the server closed its end before everything arrived
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // One deadline for the whole transfer: a server that trickles bytes cannot stretch it.
    uint64_t now = MonotonicNs();
    if (now >= deadlineNs) return false;
    uint64_t leftMs = (deadlineNs - now + 999999) / 1000000;
    pollfd p{pipe, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(leftMs, 0x7fffffff)));
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

void ClosePipe(PipeHandle pipe) {
  if (pipe >= 0) close(pipe);
}

}  // namespace platform
