// TestRelayServer: the relay server that members register with, written from the datagram formats alone (it
// reads and writes the 24-byte header itself), scriptable per test.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

class TestRelayServer {
 public:
  enum class Mode {
    Forward,  // registers members, forwards envelopes, answers endpoint queries
    Refuse,   // drops registrations and envelopes (members registered before stay registered)
    Silent,   // reads everything and answers nothing
  };

  struct Registration {
    uint16_t network = 0;
    std::string address;   // 10 hex characters
    std::string endpoint;  // "a.b.c.d:port" as the server saw it
    std::string token;     // the registration payload
  };

  struct Counters {
    uint64_t received = 0;
    uint64_t registrations = 0;
    uint64_t envelopesForwarded = 0;
    uint64_t envelopesUndeliverable = 0;
    uint64_t queriesAnswered = 0;
    uint64_t malformed = 0;
  };

  TestRelayServer() = default;
  ~TestRelayServer();
  TestRelayServer(const TestRelayServer&) = delete;
  TestRelayServer& operator=(const TestRelayServer&) = delete;

  // Binds a UDP socket on the IPv4 address (port 0 = ephemeral) and starts the serving thread.
  bool Start(const std::string& bindIp = "127.0.0.1", uint16_t port = 0, std::string* error = nullptr);
  // Stops serving and closes the socket: the relay is gone, as if it had died.
  void Stop();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  std::string host() const { return bindIp_; }

  void SetMode(Mode mode) { mode_ = mode; }
  // Holds every envelope this long before delivering it, as a relay far away would (0 = at once).
  void SetForwardDelayMs(int ms) { forwardDelayMs_ = ms; }
  // Sends a RelayBackPressure with the suggested rate (bits per second) to every registered member.
  int SendBackPressure(uint32_t bitsPerSecond);
  // Sends a raw datagram from the server's socket (for forged or malformed answers in tests).
  bool SendRaw(const std::vector<uint8_t>& datagram, const std::string& toIp, uint16_t toPort);

  std::vector<Registration> Registrations() const;
  Counters counters() const;
  // Waits until a member with that address text is registered, at most timeoutMs.
  bool WaitForRegistration(const std::string& address, int timeoutMs) const;

 private:
  void Serve();
  void Handle(const uint8_t* data, size_t n, const sockaddr_in& from);

  std::string bindIp_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<Mode> mode_{Mode::Forward};
  std::thread thread_;

  mutable std::mutex mutex_;
  struct Entry {
    Registration reg;
    sockaddr_in from{};
  };
  std::vector<Entry> entries_;
  Counters counters_;
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> datagram;
    sockaddr_in to{};
  };
  std::atomic<int> forwardDelayMs_{0};
  std::deque<Held> held_;  // in arrival order, so also in order of their due times
  void DeliverDue();
};

}  // namespace qmtest
