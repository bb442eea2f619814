// Test fixtures of the NAS server: a temporary site tree, a server started on an ephemeral loopback port, and
// the clients that talk to it (curl, wget, raw sockets).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nastest {

// A temporary folder, removed with everything below it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file (creating its parent folders) and optionally sets its modification time (seconds, UTC).
void WriteFile(const std::string& path, const std::string& data, int64_t mtime = 0);
std::string ReadFile(const std::string& path);
// size bytes of a fixed pseudo-random pattern, so every offset of a delivered range can be checked.
std::string Pattern(size_t size, uint32_t seed = 7);

// Starts the NAS on 127.0.0.1 with an ephemeral port; fails the test on error. Returns the port in use.
uint16_t StartTestNas(const std::string& root, const std::string& name = "Site", const std::string& tpl = "办公型");
uint16_t CurrentNasPort();

struct HttpReply {
  bool ran = false;       // the client ran and exited within its time-out
  int exitCode = -1;
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string Header(const std::string& name) const;  // exact name; empty when absent
  std::vector<std::string> HeaderNames() const;
};

// curl -s against http://127.0.0.1:<port><target> with extra arguments before the URL.
HttpReply Curl(uint16_t port, const std::string& target, const std::vector<std::string>& extra = {});
// Parses a raw response (head and body).
HttpReply ParseReply(const std::string& raw);

// Sends text on a new connection from bindAddress and reads until the server closes (at most timeoutMs).
std::string RawExchange(uint16_t port, const std::string& text, const std::string& bindAddress = "127.0.0.1",
                        int timeoutMs = 10000);
// A connected socket from bindAddress to the server, or -1.
int Connect(uint16_t port, const std::string& bindAddress = "127.0.0.1");

// Waits up to timeoutMs for the predicate.
template <typename F>
bool WaitFor(F predicate, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}
bool WaitUntilStopped(int timeoutMs);
// Connections waiting to be accepted on the IPv4 listener of the port (from /proc/net/tcp); -1 without one.
int AcceptQueueLength(uint16_t port);

}  // namespace nastest
