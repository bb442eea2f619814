// Conference test helpers: a window double that records events, and a raw member that speaks the wire format
// itself so that tests can send what our client never would.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/engine/conf_event.h"
#include "conference/engine/conf_protocol.h"
#include "conference/engine/send_queue.h"

namespace qmtest {

// Records what an engine posts to its window.
class RecordingSink : public qmconf::ConfEventSink {
 public:
  bool PostEvent(std::unique_ptr<qmconf::ConfEvent> event) override {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(std::move(event));
    cv.notify_all();
    return true;
  }
  void PostFrame() override {
    std::lock_guard<std::mutex> g(lock);
    ++frames;
    cv.notify_all();
  }
  // Waits until some event satisfies pred; returns a copy of its plain fields (picture flag in width/height).
  bool WaitEvent(int timeoutMs, const std::function<bool(const qmconf::ConfEvent&)>& pred) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& e : events)
        if (pred(*e)) return true;
      return false;
    });
  }
  bool WaitKind(int timeoutMs, qmconf::ConfEventKind kind) {
    return WaitEvent(timeoutMs, [kind](const qmconf::ConfEvent& e) { return e.kind == kind; });
  }
  std::vector<const qmconf::ConfEvent*> Of(qmconf::ConfEventKind kind) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<const qmconf::ConfEvent*> out;
    for (auto& e : events)
      if (e->kind == kind) out.push_back(e.get());
    return out;
  }
  size_t Count(qmconf::ConfEventKind kind) { return Of(kind).size(); }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::unique_ptr<qmconf::ConfEvent>> events;
  int frames = 0;
};

template <typename F>
bool Eventually(int timeoutMs, F pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A member built from bare sockets.
struct RawMember {
  int sock = -1;
  int id = -1;
  ~RawMember() { Close(); }
  void Close() {
    if (sock >= 0) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    sock = -1;
  }
  bool Connect(uint16_t port, const char* ip = "127.0.0.1") {
    std::string err;
    sock = qmconf::ConnectConferenceHost(ip, err, port);
    return sock >= 0;
  }
  // From a source address of its own on loopback (127.0.0.0/8 is all local), as another member would come.
  bool ConnectFrom(uint16_t port, const char* source) {
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool SendText(const std::string& s) { return qmconf::SendAll(sock, s.data(), s.size()); }
  std::string ReadLine(int timeoutMs = 3000) {
    qmconf::SetReceiveTimeout(sock, timeoutMs);
    char buf[256];
    bool ok = qmconf::ReadLineFromSocket(sock, buf, sizeof buf);
    qmconf::SetReceiveTimeout(sock, 0);
    return ok ? std::string(buf) : std::string("<closed>");
  }
  // Handshake with the code and name; true on "OK n".
  bool Join(uint16_t port, const std::string& code, const std::string& name) {
    if (!Connect(port)) return false;
    SendText("QMCF2 " + code + "\n");
    std::string reply = ReadLine();
    if (reply.rfind("OK ", 0) != 0) return false;
    id = std::atoi(reply.c_str() + 3);
    return SendText("NAME " + name + "\n");
  }
  bool Send(qmconf::ConfMsgType type, const qmconf::Bytes& payload) {
    return qmconf::SendFrame(sock, uint8_t(type), payload.data(), payload.size());
  }
  // Reads frames until one of the type arrives (others skipped) or the time runs out.
  bool ReadUntil(qmconf::ConfMsgType type, qmconf::Bytes& payload, int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t t = 0;
      if (qmconf::ReadFrame(sock, t, payload) != 1) return false;
      if (t == uint8_t(type)) return true;
    }
    return false;
  }
  // True when the peer closed without sending a byte.
  bool ClosedWithoutByte(int timeoutMs = 3000) {
    qmconf::SetReceiveTimeout(sock, timeoutMs);
    char c;
    ssize_t n = ::recv(sock, &c, 1, 0);
    // A close with our own bytes unread arrives as a reset: still no byte from the host.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

// Descriptors and threads of this process, as the kernel lists them.
inline size_t OpenFdCount() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}
inline size_t ThreadCount() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

// A bare listening socket on loopback (a host double that answers what the test says).
struct RawListener {
  int sock = -1;
  uint16_t port = 0;
  RawListener() {
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(sock, 8);
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(sock); }
  int Accept(int timeoutMs = 3000) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// A port on loopback that nothing listens on (bound once, then closed).
inline uint16_t ClosedPort() {
  RawListener l;
  return l.port;
}

}  // namespace qmtest
