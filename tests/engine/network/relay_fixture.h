// Shared pieces of the relay and proxy tests: a started node on loopback, plain UDP peers that stand in for other
// members' sockets, session set-up helpers and the captured engine log.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/packet_header.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/support/common/loopback_udp.h"

namespace qmtest {

class LogCapture {
 public:
  static void Install() { qm::SetLogSink(&LogCapture::Sink, nullptr); }
  static void Remove() { qm::SetLogSink(nullptr, nullptr); }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  static int Count(const std::string& text) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static bool Has(const std::string& text) { return Count(text) > 0; }
  // Waits until a line holding `text` was logged, at most timeoutMs.
  static bool WaitFor(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Has(text);
  }

 private:
  static void Sink(uint32_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// A UDP socket on 127.0.0.1 that receives what the network under test sends to a member's endpoint.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = qmtest::BindLoopbackUdp(port_);
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  qm::Endpoint endpoint() const { return qm::Endpoint::FromIpv4(INADDR_LOOPBACK, port_); }
  uint16_t port() const { return port_; }

  // The next datagram, or false after timeoutMs.
  bool Receive(std::vector<uint8_t>& out, int timeoutMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, buf + n);
    return true;
  }
  // The next datagram of the given type, skipping others, or false after timeoutMs.
  bool ReceiveType(qm::PacketType type, std::vector<uint8_t>& out, int timeoutMs = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Receive(out, static_cast<int>(left.count()))) return false;
      if (out.size() >= 4 && out[3] == static_cast<uint8_t>(type)) return true;
    }
  }
  int Drain() {
    int n = 0;
    std::vector<uint8_t> d;
    while (Receive(d, 0)) ++n;
    return n;
  }
  bool SendTo(const std::vector<uint8_t>& d, const qm::Endpoint& to) {
    return sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, to.Sockaddr(), to.SockaddrLength()) ==
           static_cast<ssize_t>(d.size());
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline qm::NodeAddress Address(uint8_t last, uint8_t first = 0x10) {
  qm::NodeAddress a;
  a.bytes[0] = first;
  a.bytes[4] = last;
  return a;
}

inline qm::ParsedPacket Parse(const std::vector<uint8_t>& d) {
  qm::ParsedPacket p;
  EXPECT_TRUE(qm::ParsePacket(d.data(), d.size(), p));
  return p;
}

// A node with its identity in a fresh directory, started on an ephemeral port.
class StartedNode {
 public:
  StartedNode() {
    char pattern[] = "/tmp/qm-relay-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string error;
    EXPECT_TRUE(node.Init(dir_, error)) << error;
    node.natPmpAllowed = false;  // in the machine's own namespace: never ask its gateway
    EXPECT_TRUE(node.Start(0));
  }
  ~StartedNode() {
    node.Stop();
    std::filesystem::remove_all(dir_);
  }
  qm::Endpoint loopback() const { return qm::Endpoint::FromIpv4(INADDR_LOOPBACK, node.UdpPort()); }
  // A network of this node; with `dispatch` it joins the node's map, so that the receive loop hands it datagrams
  // and the tick drives it.
  std::shared_ptr<qm::Network> AddNetwork(const qm::NetworkConfig& config, bool dispatch) {
    auto net = std::make_shared<qm::Network>(&node, config);
    net->Start();
    if (dispatch) {
      std::lock_guard<std::mutex> lock(node.mutex);
      node.networks[config.id] = net;
    }
    return net;
  }

  qm::Node node;

 private:
  std::string dir_;
};

inline qm::NetworkConfig LabConfig(const std::string& id = "00000000000000a1", uint16_t index = 7) {
  qm::NetworkConfig c;
  c.id = id;
  c.name = "lab";
  c.index = index;
  return c;
}

inline qm::RelayServer Relay(const std::string& host, uint16_t port, const std::string& token = "",
                             int32_t loadPct = 0) {
  qm::RelayServer r;
  r.host = host;
  r.port = port;
  r.token = token;
  r.enabled = true;
  r.loadPct = loadPct;
  return r;
}

// A listed member with the given state and candidates (caller holds the network's mutex).
inline qm::PeerSession& Member(qm::Network& net, const qm::NodeAddress& a, int32_t state,
                               const std::vector<qm::Endpoint>& candidates) {
  qm::PeerSession& s = net.GetOrCreateSession(a);
  s.listed = true;
  s.state = state;
  s.candidates = candidates;
  s.ip = "10.147.20." + std::to_string(a.bytes[4]);
  return s;
}

}  // namespace qmtest
