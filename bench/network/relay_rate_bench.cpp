// Relay and proxy rate limits measured on loopback: members that may not reach each other directly send data
// frames as fast as they can, once through the test relay server and once through a third member acting as agent,
// and the figures that arrive are set against the configured kbps.
//
//   relay_rate_bench [seconds per run, default 6]
#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/support/relay/test_relay_server.h"

namespace {

constexpr uint16_t kIndex = 9;
constexpr size_t kFrameBytes = 1200;
constexpr size_t kLimiterBytes = kFrameBytes + 40;  // what the sender's limiter is asked for per frame

struct Member {
  std::string dir;
  qm::Node node;
  std::shared_ptr<qm::Network> net;

  Member() {
    char pattern[] = "/tmp/qm-relay-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::string error;
    node.natPmpAllowed = false;  // loopback only: the machine's gateway is never asked
    if (!node.Init(dir, error) || !node.Start(0)) std::fprintf(stderr, "node start failed: %s\n", error.c_str());
    qm::NetworkConfig c;
    c.id = "00000000000be4c1";
    c.name = "bench";
    c.index = kIndex;
    net = std::make_shared<qm::Network>(&node, c);
    net->Start();
    std::lock_guard<std::mutex> lock(node.mutex);
    node.networks[c.id] = net;
  }
  ~Member() {
    node.Stop();
    std::filesystem::remove_all(dir);
  }
  qm::Endpoint loopback() const { return qm::Endpoint::FromIpv4(INADDR_LOOPBACK, node.UdpPort()); }
  // Lists `other` as a member reachable at its loopback endpoint; `forceRelay` forbids the direct path to it.
  void Know(const Member& other, int ipLast, bool forceRelay) {
    std::lock_guard<std::mutex> lock(net->mutex);
    qm::PeerSession& s = net->GetOrCreateSession(other.node.identity.address);
    s.listed = true;
    s.ip = "10.147.20." + std::to_string(ipLast);
    s.candidates = {other.loopback()};
    if (forceRelay) net->config.forceRelay.push_back(qm::FormatNodeAddress(other.node.identity.address));
  }
  bool LinkUp(const Member& other, int timeoutMs) {
    {
      std::lock_guard<std::mutex> lock(net->mutex);
      qm::PeerSession* s = net->FindSession(other.node.identity.address);
      if (!s) return false;
      net->LinkOnDemand(*s, qm::SteadyMs(), "隧道首包");
    }
    const uint64_t end = qm::SteadyMs() + static_cast<uint64_t>(timeoutMs);
    while (qm::SteadyMs() < end) {
      {
        std::lock_guard<std::mutex> lock(net->mutex);
        qm::PeerSession* s = net->FindSession(other.node.identity.address);
        if (s && s->state == 2) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Offers frames far above any limit for `seconds`; returns the frames the sender's limiter let through.
  uint64_t Flood(const Member& other, double seconds) {
    std::vector<uint8_t> frame(kFrameBytes, 0);
    frame[0] = 0x45;
    uint64_t passedBefore = 0, passedAfter = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    {
      std::lock_guard<std::mutex> lock(net->mutex);
      passedBefore = net->FindSession(other.node.identity.address)->relayBucket.passedPackets;
    }
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(net->mutex);
        qm::PeerSession* s = net->FindSession(other.node.identity.address);
        for (int i = 0; s && i < 20; ++i) net->SendData(*s, frame.data(), frame.size());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::lock_guard<std::mutex> lock(net->mutex);
    passedAfter = net->FindSession(other.node.identity.address)->relayBucket.passedPackets;
    return passedAfter - passedBefore;
  }
};

double Kbps(double bytes, double seconds) { return bytes * 8.0 / 1000.0 / seconds; }

// Frames offered in two halves: the first half spends the burst, the second shows the sustained rate.
void Report(const char* what, int configuredKbps, double seconds, uint64_t firstBytes, uint64_t secondBytes) {
  std::printf("%-34s configured %5d kbps | first %.1f s (with burst) %7.0f kbps | sustained %7.0f kbps (%.0f%%)\n",
              what, configuredKbps, seconds, Kbps(static_cast<double>(firstBytes), seconds),
              Kbps(static_cast<double>(secondBytes), seconds),
              100.0 * Kbps(static_cast<double>(secondBytes), seconds) / configuredKbps);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) / 2 : 3.0;

  // Through the relay server: both members are force-relay for each other.
  {
    qmtest::TestRelayServer relay;
    if (!relay.Start("127.0.0.1", 0)) return 1;
    Member a, b;
    a.Know(b, 2, true);
    b.Know(a, 1, true);
    qm::RelayServer r;
    r.host = "127.0.0.1";
    r.port = relay.port();
    r.enabled = true;
    for (Member* m : {&a, &b}) {
      std::lock_guard<std::mutex> lock(m->net->mutex);
      m->net->relay = r;
    }
    if (!relay.WaitForRegistration(qm::FormatNodeAddress(b.node.identity.address), 3000) || !a.LinkUp(b, 10000)) {
      std::fprintf(stderr, "no session through the relay\n");
      return 1;
    }
    const uint64_t deliveredBefore = relay.counters().envelopesForwarded;
    const uint64_t first = a.Flood(b, seconds);
    const uint64_t second = a.Flood(b, seconds);
    Report("relay server, per-session limit", 1200, seconds, first * kLimiterBytes, second * kLimiterBytes);
    std::printf("  relay delivered %llu envelopes for %llu frames let through\n",
                static_cast<unsigned long long>(relay.counters().envelopesForwarded - deliveredBefore),
                static_cast<unsigned long long>(first + second));
  }

  // Through a member acting as agent: A and B are force-relay for each other, C reaches both; there is no relay
  // server, and A's own limit is lifted so that the agent's 2000 kbps is what binds.
  {
    Member a, b, c;
    a.Know(b, 2, true);
    a.Know(c, 3, false);
    b.Know(a, 1, true);
    b.Know(c, 3, false);
    c.Know(a, 1, false);
    c.Know(b, 2, false);
    a.net->SetRelayOptions(100000, 0, -1, true, 2000, 2);
    if (!a.LinkUp(c, 5000) || !b.LinkUp(c, 5000)) {
      std::fprintf(stderr, "members could not reach the agent\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // C's capability announcement
    if (!a.LinkUp(b, 15000)) {
      std::fprintf(stderr, "no session through the agent\n");
      return 1;
    }
    auto forwarded = [&] {
      std::lock_guard<std::mutex> lock(c.net->mutex);
      return c.net->relayForwarded;
    };
    const uint64_t f0 = forwarded();
    a.Flood(b, seconds);
    const uint64_t f1 = forwarded();
    a.Flood(b, seconds);
    const uint64_t f2 = forwarded();
    Report("agent member, forwarding limit", 2000, seconds, f1 - f0, f2 - f1);
  }
  return 0;
}
