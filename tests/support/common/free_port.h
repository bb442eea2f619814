// A TCP port for a test's server to bind later, one no other test of this machine is handed meanwhile.
//
// A port taken from the kernel by binding port 0 and closed again lies in the ephemeral range, where any
// connection that CTest's other tests open at that moment may get it as its own side; and two tests may be handed
// the same one. So the port comes from below that range (never handed out by the kernel on its own) and is held
// for this process's lifetime by a lock file that every test process using this helper honours.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace qmtest {

namespace free_port_detail {

inline bool Bindable(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The folder of the lock files, this user's alone; empty when it cannot be had (then only the bind checks count).
inline std::string LockFolder() {
  const std::string dir = "/tmp/quelmora-test-ports-" + std::to_string(geteuid());
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return std::string();
  return dir;
}

}  // namespace free_port_detail

inline uint16_t FreeTcpPort() {
  constexpr uint16_t kLow = 20000, kHigh = 32000;  // below the kernel's ephemeral ports, away from our fixed ones
  static const std::string folder = free_port_detail::LockFolder();
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> range(kLow, kHigh - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(range(pick));
    int lock = -1;
    if (!folder.empty()) {
      const std::string path = folder + "/" + std::to_string(port);
      lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock < 0) continue;
      if (flock(lock, LOCK_EX | LOCK_NB) != 0) {  // another test process holds it
        close(lock);
        continue;
      }
    }
    // The lock's descriptor stays open until this process ends, so the port is this process's alone.
    if (free_port_detail::Bindable(SOCK_STREAM, port)) return port;
    if (lock >= 0) close(lock);
  }
  std::fprintf(stderr, "FreeTcpPort: no free port found between %u and %u\n", unsigned(kLow), unsigned(kHigh));
  return 0;
}

}  // namespace qmtest
