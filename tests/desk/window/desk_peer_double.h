// A desktop peer for viewer tests, written from the wire format: a loopback listener that reads each hello line
// and hands the connection to the test's script (an older server, a relay to the real one, or raw frame bytes).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_protocol.h"
#include "platform/clock.h"

namespace qmtest {

class DeskPeerDouble {
 public:
  using Script = std::function<void(int fd, const std::string& hello)>;

  explicit DeskPeerDouble(Script script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 8);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DeskPeerDouble() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : sessions_) t.join();
    close(listen_);
  }
  std::vector<std::string> Hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
  }

  int port = 0;

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] {
        std::string line;
        uint64_t deadline = platform::MonotonicNs() / 1000000u + 5000;
        if (qm::ReadDeskHelloLine(fd, deadline, line)) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            hellos_.push_back(line);
          }
          script_(fd, line);
        }
        close(fd);
      });
    }
  }

  Script script_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::vector<std::string> hellos_;
};

// Copies bytes both ways between two sockets until either side ends or `stop` is set.
inline void RelayDeskBytes(int a, int b, const std::atomic<bool>& stop) {
  char buffer[65536];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = recv(from, buffer, sizeof(buffer), 0);
      if (n <= 0 || !qm::DeskSendAll(to, buffer, static_cast<size_t>(n))) return;
    }
  }
}

// A connection to the real server on loopback that said the given hello; -1 when refused.
inline int DeskConnectWithHello(int port, const char* magic, const std::string& code) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool replied = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !qm::SendDeskHello(code, fd, magic, replied)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qmtest
