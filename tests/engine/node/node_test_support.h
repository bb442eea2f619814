// Fixtures of the node tests: a temporary folder, the engine log captured, and a scripted peer on a real UDP
// socket that speaks the handshake and the sealed probes with an identity of its own.
#pragma once
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/endpoint.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/node_identity.h"
#include "engine/crypto/packet_sealing.h"
#include "tests/support/common/loopback_udp.h"

namespace qmtest {

// Moves the test process into a network namespace of its own (when it may: as root) with its loopback up, before
// any thread exists. Nodes that switch their adapter on then create it, its addresses and its firewall rules in
// that namespace, which disappears with the process; nothing touches the machine's own interfaces. Call it from a
// static initialiser.
inline bool IsolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// Refuses to let the node tests go on in the machine's own network namespace: as root a failed isolation fails
// every test, without root (no TAP, no namespace) every test is skipped.
class IsolationGuard : public ::testing::Environment {
 public:
  explicit IsolationGuard(bool isolated) : isolated_(isolated) {}
  void SetUp() override {
    if (isolated_) return;
    if (geteuid() == 0) FAIL() << "could not move into a network namespace of its own; not running in the machine's";
    GTEST_SKIP() << "needs root to run in a network namespace of its own";
  }

 private:
  bool isolated_;
};

// IsolateNetwork, and the guard above for the result. Call it from a static initialiser.
inline bool RequireIsolation() {
  const bool isolated = IsolateNetwork();
  ::testing::AddGlobalTestEnvironment(new IsolationGuard(isolated));
  return isolated;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qm-node-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every engine log line while it lives.
class LogCapture {
 public:
  LogCapture() { qm::SetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { qm::SetLogSink(nullptr, nullptr); }
  size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& part, int timeoutMs) const {
    const uint64_t end = qm::SteadyMs() + static_cast<uint64_t>(timeoutMs);
    while (qm::SteadyMs() < end) {
      if (Count(part) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Count(part) > 0;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static void Sink(uint32_t, const char* text, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.push_back(text);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const uint64_t end = qm::SteadyMs() + static_cast<uint64_t>(timeoutMs);
  while (qm::SteadyMs() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline qm::Endpoint Loopback(uint16_t port) { return qm::Endpoint::FromIpv4(0x7F000001, port); }

// A member played by the test: its own key pair and address, one UDP socket on loopback.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    qm::GenerateEcdsaKeyPair(identity.privateKey, identity.publicKey);
    qm::AddressFromPublicKey(identity.publicKey, identity.address);
    identity.addressText = qm::FormatNodeAddress(identity.address);
    qm::FillRandom16(sessionBytes);
    fd_ = qmtest::BindLoopbackUdp(port);
  }
  ~ScriptedPeer() { close(fd_); }
  std::string EndpointText() const { return "127.0.0.1:" + std::to_string(port); }

  struct HandshakeOptions {
    qm::PacketType type = qm::PacketType::HandshakeInit;
    uint16_t payloadIndex = 1;
    int64_t clockOffsetMs = 0;
    size_t payloadLength = 162;   // other lengths are cut or padded
    bool breakSignature = false;
    const ScriptedPeer* signer = nullptr;  // another peer's key and signature under this peer's address
    size_t trailingBytes = 0;              // bytes after the declared payload
  };

  std::vector<uint8_t> Handshake(uint16_t headerIndex, const qm::NodeAddress& to, const HandshakeOptions& o) const {
    const ScriptedPeer& keyOwner = o.signer ? *o.signer : *this;
    const uint64_t ts = static_cast<uint64_t>(qm::WallClockMs() + o.clockOffsetMs);
    std::vector<uint8_t> payload(keyOwner.identity.publicKey);
    for (int i = 0; i < 2; ++i) payload.push_back(static_cast<uint8_t>(o.payloadIndex >> (8 * i)));
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    payload.insert(payload.end(), sessionBytes, sessionBytes + 16);
    std::vector<uint8_t> transcript, signature;
    qm::BuildHandshakeTranscript(keyOwner.identity.publicKey, o.payloadIndex, ts, sessionBytes, identity.address,
                                 transcript);
    qm::EcdsaSign(keyOwner.identity.privateKey, transcript.data(), transcript.size(), signature);
    if (o.breakSignature) signature[10] ^= 0x40;
    payload.insert(payload.end(), signature.begin(), signature.end());
    payload.resize(o.payloadLength, 0);
    std::vector<uint8_t> datagram;
    qm::BuildPacket(datagram, o.type, headerIndex, identity.address, to, 0, payload.data(), payload.size(), 0);
    datagram.resize(datagram.size() + o.trailingBytes, 0xEE);
    return datagram;
  }

  void SendTo(const std::vector<uint8_t>& datagram, uint16_t toPort) const {
    qm::Endpoint to = Loopback(toPort);
    sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.Sockaddr(), to.SockaddrLength());
  }

  // One datagram within the time-out; empty when none came.
  std::vector<uint8_t> Receive(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<uint8_t> buffer(65535);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

  // The first datagram of the given type within the time-out, others skipped.
  bool ReceiveType(qm::PacketType type, int timeoutMs, std::vector<uint8_t>& out, qm::ParsedPacket& parsed) const {
    const uint64_t end = qm::SteadyMs() + static_cast<uint64_t>(timeoutMs);
    while (qm::SteadyMs() < end) {
      out = Receive(static_cast<int>(end - qm::SteadyMs()));
      if (!out.empty() && qm::ParsePacket(out.data(), out.size(), parsed) && parsed.header.type == type) return true;
    }
    return false;
  }

  // Keys of the link with a member whose public key is known (the same derivation as a node's).
  bool InstallKeys(const std::vector<uint8_t>& memberPublicKey, const qm::NodeAddress& member) {
    uint8_t secret[32];
    if (!qm::EcdhAgree(identity.privateKey, memberPublicKey, secret)) return false;
    return qm::DeriveSessionKeys(secret, qm::NodeAddressLess(identity.address, member), sendKey, receiveKey);
  }

  qm::NodeIdentity identity;
  uint8_t sessionBytes[16];
  uint8_t sendKey[32] = {};
  uint8_t receiveKey[32] = {};
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

}  // namespace qmtest
