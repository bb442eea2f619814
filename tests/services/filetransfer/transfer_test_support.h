// Helpers of the receiver tests: engine log capture, a free loopback port, a raw client connection and the
// transfer frame as bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "services/filetransfer/transfer_frame.h"
#include "tests/support/common/free_port.h"

namespace qmtest {

// Engine log lines, collected from every thread.
class TransferLogCapture {
 public:
  TransferLogCapture() { qm::SetLogSink(&TransferLogCapture::Sink, this); }
  ~TransferLogCapture() { qm::SetLogSink(nullptr, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }
  // Waits until a line with the prefix has been logged (at least `count` of them).
  bool WaitFor(const std::string& prefix, size_t count = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void Sink(uint32_t, const char* text, void* user) {
    auto* self = static_cast<TransferLogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
    self->cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A raw client connection to the server on destination (127.0.0.1 unless given) from a chosen source address.
inline int ConnectFrom(const char* source, uint16_t port, const char* destination = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(s);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, destination, &to.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Everything the server sends until it closes.
inline std::string ReadToEnd(int s) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

inline std::string Header(const std::string& name, uint64_t size) {
  std::vector<uint8_t> h = qm::EncodeTransferHeader(name, size);
  return std::string(h.begin(), h.end());
}

}  // namespace qmtest
