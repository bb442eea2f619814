// Coordinated hole punching on a running node: a request is taken only from a listed member and adds a bounded
// number of endpoints, the initiator's schedule travels in single bytes, and each side fires exactly the agreed
// rounds of handshakes at every candidate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/connectivity/punch_payload.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"
#include "tests/support/common/loopback_node_test.h"

namespace qm {
namespace {

class HolePunchingTest : public qmtest::LoopbackNodeTest {
 protected:
  void SetUp() override {
    StartNodeAndPeer("/tmp/qm-punch-XXXXXX");
    if (HasFatalFailure()) return;
    NetworkConfig config;
    config.id = "8056c2e21c000002";
    net_ = std::make_unique<Network>(&node_, config);
    member_.bytes[0] = 0x42;
    member_.bytes[4] = 0x07;
  }

  PeerSession& Session() { return net_->GetOrCreateSession(member_); }

  ParsedPacket PunchPacket(const std::vector<uint8_t>& payload) {
    payload_ = payload;
    ParsedPacket p;
    p.header.type = PacketType::Punch;
    p.header.source = member_;
    p.payload = payload_.data();
    p.payloadLength = payload_.size();
    return p;
  }

  // Handshakes that reached the member's endpoint within timeoutMs.
  int HandshakesReceived(int timeoutMs) {
    int count = 0;
    std::vector<uint8_t> buf(2048);
    pollfd p{peer_, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
      ParsedPacket parsed;
      if (n > 0 && ParsePacket(buf.data(), static_cast<size_t>(n), parsed) &&
          parsed.header.type == PacketType::HandshakeInit) {
        ++count;
      }
    }
    return count;
  }

  std::vector<uint8_t> payload_;
};

TEST_F(HolePunchingTest, RequestsFromUnlistedMembersChangeNothing) {
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Session();
  s.state = 1;
  std::vector<uint8_t> payload;
  BuildPunchPayload(35, 5, 40, {Endpoint::FromIpv4(0x01020304u, 4000)}, payload);
  net_->OnPunchRequest(PunchPacket(payload), s, 1000);
  EXPECT_TRUE(s.candidates.empty());
  EXPECT_EQ(s.punchNextMs, 0u);
}

TEST_F(HolePunchingTest, RequestAddsBoundedEndpointsAndSchedulesRounds) {
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Session();
  s.listed = true;
  s.state = 2;
  // n = 2 needs 17 bytes; 16 are ignored.
  std::vector<uint8_t> payload = {0, 0, 0, 0, 2, 1, 2, 3, 4, 0xA0, 0x0F, 5, 6, 7, 8, 0xA0, 0x0F};
  net_->OnPunchRequest(PunchPacket({payload.begin(), payload.end() - 1}), s, 1000);
  EXPECT_TRUE(s.candidates.empty());
  net_->OnPunchRequest(PunchPacket(payload), s, 1000);
  ASSERT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.candidates[0], Endpoint::FromIpv4(0x01020304u, 4000));
  EXPECT_EQ(s.punchNextMs, 1035u);  // zero fields take the defaults: 35 ms, 5 rounds, 40 ms
  EXPECT_EQ(s.punchRoundsLeft, 5);
  EXPECT_EQ(s.punchIntervalMs, 40u);
  EXPECT_EQ(s.punchRoundsSent, 0);
  // The same endpoints again add nothing; a full candidate list takes no more.
  net_->OnPunchRequest(PunchPacket(payload), s, 2000);
  EXPECT_EQ(s.candidates.size(), 2u);
  while (s.candidates.size() < kMaxCandidates - 1) {
    s.candidates.push_back(Endpoint::FromIpv4(0x0B000000u + static_cast<uint32_t>(s.candidates.size()), 9));
  }
  std::vector<Endpoint> fresh;
  for (uint32_t i = 1; i <= 6; ++i) fresh.push_back(Endpoint::FromIpv4(0x0C000000u + i, 9));
  BuildPunchPayload(10, 3, 20, fresh, payload);
  net_->OnPunchRequest(PunchPacket(payload), s, 3000);
  EXPECT_EQ(s.candidates.size(), kMaxCandidates);
  EXPECT_EQ(s.punchNextMs, 3010u);
  EXPECT_EQ(s.punchRoundsLeft, 3);
  EXPECT_EQ(s.punchIntervalMs, 20u);
}

TEST_F(HolePunchingTest, ScheduleTravelsInSingleBytes) {
  net_->SetPathOptions(40, 1200000, 35, 5, 300);
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Session();
  s.listed = true;
  s.state = 1;
  s.relayed = true;
  net_->StartCoordinatedPunch(s, 5000);
  EXPECT_EQ(s.lastPunchMs, 0u) << "no IPv4 candidate: nothing to punch";
  s.candidates = {peerEndpoint_};
  net_->StartCoordinatedPunch(s, 5000);
  EXPECT_EQ(s.lastPunchMs, 5000u);
  EXPECT_EQ(s.punchNextMs, 5035u);
  EXPECT_EQ(s.punchIntervalMs, 44u);  // 300 carried in one byte
  EXPECT_EQ(s.punchRoundsLeft, 5);
}

TEST_F(HolePunchingTest, EachRoundFiresOneHandshakeAtEveryCandidate) {
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession& s = Session();
    s.listed = true;
    s.state = 1;
    s.relayed = true;
    s.candidates = {peerEndpoint_};
    std::vector<uint8_t> payload;
    BuildPunchPayload(35, 5, 40, {}, payload);
    net_->OnPunchRequest(PunchPacket(payload), s, 100);
    uint64_t now = s.punchNextMs;
    int rounds = 0;
    while (s.punchNextMs != 0 && rounds < 20) {
      net_->PunchRound(s, now);
      now += s.punchIntervalMs;
      ++rounds;
    }
    EXPECT_EQ(rounds, 5);
    EXPECT_EQ(s.punchRoundsSent, 5);
    EXPECT_TRUE(s.relayed) << "the rounds go direct, the session keeps its relay";
  }
  EXPECT_EQ(HandshakesReceived(300), 5);
}

}  // namespace
}  // namespace qm
