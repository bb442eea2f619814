// Coordinated hole punching on a running node: a request is taken only from a listed member through the relay in
// use, adds a bounded number of endpoints (never this node's own, its public mapping or a relay), its schedule is
// held within the local one, the initiator's schedule travels in single bytes, and each side fires exactly the
// agreed rounds of handshakes at every candidate.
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

// Each test gets a running node with a loopback peer, a Network on that node and a fixed member
// address. Most tests call the punching steps directly with net_->mutex held and times they
// choose, then read the schedule and candidates from the session; one goes through OnPacket
// instead.
class HolePunchingTest : public qmtest::LoopbackNodeTest {
 protected:
  void SetUp() override {
    StartNodeAndPeer("/tmp/qm-punch-XXXXXX");
    // A fatal assertion inside the helper only returns from the helper, so it is checked here
    // before a Network is built on a node that did not start.
    if (HasFatalFailure()) return;
    NetworkConfig config;
    config.id = "8056c2e21c000002";
    net_ = std::make_unique<Network>(&node_, config);
    member_.bytes[0] = 0x42;
    member_.bytes[4] = 0x07;
  }

  // Repeated calls reach the same session, which lets a test look again later. Each caller here
  // holds net_->mutex.
  PeerSession& Session() { return net_->GetOrCreateSession(member_); }

  // The packet only points at its bytes, so they are copied into payload_ and a temporary argument
  // is fine. The next call replaces them, so one packet at a time is valid.
  ParsedPacket PunchPacket(const std::vector<uint8_t>& payload) {
    payload_ = payload;
    ParsedPacket p;
    p.header.type = PacketType::Punch;
    p.header.source = member_;
    p.payload = payload_.data();
    p.payloadLength = payload_.size();
    return p;
  }

  // Handshakes that reached the socket within timeoutMs.
  int HandshakesReceived(int fd, int timeoutMs) {
    int count = 0;
    std::vector<uint8_t> buf(2048);
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh with each packet, so the count ends at the first quiet stretch of
    // timeoutMs. Packets of other types are taken off the socket without being counted.
    while (poll(&p, 1, timeoutMs) > 0) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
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
  // The request is well formed and names a usable endpoint, so the missing listing is the only
  // ground for refusing it.
  BuildPunchPayload(35, 5, 40, {Endpoint::FromIpv4(0x01020304u, 4000)}, payload);
  net_->OnPunchRequest(PunchPacket(payload), s, 1000);
  EXPECT_TRUE(s.candidates.empty());
  // 0 stands for no schedule.
  EXPECT_EQ(s.punchNextMs, 0u);
}

TEST_F(HolePunchingTest, RequestAddsBoundedEndpointsAndSchedulesRounds) {
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Session();
  s.listed = true;
  s.state = 2;
  // n = 2 needs 17 bytes; 16 are ignored.
  std::vector<uint8_t> payload = {0, 0, 0, 0, 2, 1, 2, 3, 4, 0xA0, 0x0F, 5, 6, 7, 8, 0xA0, 0x0F};
  // Four schedule bytes, the count, then six bytes per endpoint make 5 + 2 * 6 = 17. The port
  // comes low byte first: A0 0F is 0x0FA0, or 4000. Without the last byte the second endpoint is
  // cut short, and the first is not taken either.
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
  // Fills the list to one below its limit. The growing size goes into the address, so no two
  // fillers are alike.
  while (s.candidates.size() < kMaxCandidates - 1) {
    s.candidates.push_back(Endpoint::FromIpv4(0x0B000000u + static_cast<uint32_t>(s.candidates.size()), 9));
  }
  std::vector<Endpoint> fresh;
  for (uint32_t i = 1; i <= 6; ++i) fresh.push_back(Endpoint::FromIpv4(0x0C000000u + i, 9));
  BuildPunchPayload(10, 3, 50, fresh, payload);
  net_->OnPunchRequest(PunchPacket(payload), s, 3000);
  // Only one of the six fresh endpoints found room.
  EXPECT_EQ(s.candidates.size(), kMaxCandidates);
  // The new request replaces the running schedule even though most of its endpoints were dropped:
  // 3000 + 10 = 3010.
  EXPECT_EQ(s.punchNextMs, 3010u);
  EXPECT_EQ(s.punchRoundsLeft, 3);
  EXPECT_EQ(s.punchIntervalMs, 50u);
}

TEST_F(HolePunchingTest, ScheduleIsClampedAndOwnPublicAndRelayEndpointsAreNeverAdded) {
  const Endpoint publicEndpoint = Endpoint::FromIpv4(0xC6336401u, 41641);  // 198.51.100.1
  const Endpoint relayInUse = Endpoint::FromIpv4(0xC6336402u, 3478);
  const Endpoint otherPoolEntry = Endpoint::FromIpv4(0xC6336403u, 3478);
  const Endpoint nodeRelay = Endpoint::FromIpv4(0xC6336404u, 3479);
  // This node's own UDP port on loopback; a handshake sent there would come back to the node
  // itself.
  const Endpoint ownLoopback = Endpoint::FromIpv4(0x7F000001u, node_.UdpPort());
  const Endpoint member = Endpoint::FromIpv4(0xCB007105u, 4000);  // 203.0.113.5
  node_.SetPublicEndpoint(publicEndpoint);
  RelayServer nr;
  nr.enabled = true;
  nr.host = "198.51.100.4";
  nr.port = 3479;
  node_.SetRelay(nr);
  std::lock_guard<std::mutex> lock(net_->mutex);
  for (const Endpoint& e : {relayInUse, otherPoolEntry}) {
    RelayServer r;
    r.enabled = true;
    // ToString gives address and port joined by a colon; the host is the part before it.
    r.host = e.ToString().substr(0, e.ToString().find(':'));
    r.port = e.Port();
    net_->relayPool.push_back(r);
  }
  net_->relay = net_->relayPool[0];
  PeerSession& s = Session();
  s.listed = true;
  s.state = 1;
  std::vector<uint8_t> payload;
  // The most the format carries: a minute's wait, 255 rounds 1 ms apart.
  BuildPunchPayload(65535, 255, 1, {publicEndpoint, relayInUse, otherPoolEntry, nodeRelay, ownLoopback, member},
                    payload);
  net_->OnPunchRequest(PunchPacket(payload), s, 1000);
  // Six endpoints were offered, and five of them are the node's own or belong to relays.
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0], member);
  // Wait and rounds are cut down to the local values, while the 1 ms interval is raised to the
  // local one. Values within these limits, such as the 10, 3 and 50 of the test above, are kept as
  // sent.
  EXPECT_EQ(s.punchNextMs, 1000u + kDefaultPunchWindowMs);
  EXPECT_EQ(s.punchRoundsLeft, kDefaultPunchRounds);
  EXPECT_EQ(s.punchIntervalMs, kDefaultPunchIntervalMs);
}

TEST_F(HolePunchingTest, OnlyTheRelayInUseCarriesARequest) {
  const Endpoint relayInUse = Endpoint::FromIpv4(0x7F000001u, 3478);
  // Both relays share the loopback address and differ only in port, so a comparison by address
  // alone would let the wrong one pass.
  const Endpoint otherPoolEntry = Endpoint::FromIpv4(0x7F000001u, 3479);
  {
    // The lock has to end with this block: scheduled() takes it again, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(net_->mutex);
    for (const Endpoint& e : {relayInUse, otherPoolEntry}) {
      RelayServer r;
      r.enabled = true;
      r.host = "127.0.0.1";
      r.port = e.Port();
      net_->relayPool.push_back(r);
    }
    net_->relay = net_->relayPool[0];
    PeerSession& s = Session();
    s.listed = true;
    s.state = 1;
    // Makes the peer a known endpoint of the member, and even that must not be enough for a
    // request to be taken from it.
    s.candidates = {peerEndpoint_};
  }
  std::vector<uint8_t> payload, request, envelope;
  BuildPunchPayload(35, 5, 40, {Endpoint::FromIpv4(0xCB007105u, 4000)}, payload);
  BuildPacket(request, PacketType::Punch, 0, member_, node_.identity.address, 0, payload.data(), payload.size(), 0);
  // The envelope carries the complete punch packet as its payload, so both forms hold the same
  // request and differ only in how they arrive.
  BuildPacket(envelope, PacketType::Envelope, 0, member_, node_.identity.address, 0, request.data(), request.size(),
              0);
  ParsedPacket plain, wrapped;
  ASSERT_TRUE(ParsePacket(request.data(), request.size(), plain));
  ASSERT_TRUE(ParsePacket(envelope.data(), envelope.size(), wrapped));
  auto scheduled = [&] {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession& s = Session();
    // Two candidates are the peer set above and the one endpoint named in the request.
    const bool yes = s.punchNextMs != 0 && s.candidates.size() == 2;
    // Cleared so that a schedule from one case cannot count for the next.
    s.punchNextMs = 0;
    return yes;
  };
  const Endpoint stranger = Endpoint::FromIpv4(0xCB007109u, 5000);
  struct Case {
    const char* what;
    const ParsedPacket* packet;
    Endpoint source;
    bool taken;
  } cases[] = {
      {"plain, from the member's own endpoint", &plain, peerEndpoint_, false},
      {"plain, from the relay's endpoint", &plain, relayInUse, false},
      {"plain, from a stranger", &plain, stranger, false},
      {"in an envelope from a stranger", &wrapped, stranger, false},
      {"in an envelope from the member", &wrapped, peerEndpoint_, false},
      {"in an envelope from another pool entry", &wrapped, otherPoolEntry, false},
      {"in an envelope from the relay in use", &wrapped, relayInUse, true},
  };
  for (const Case& c : cases) {
    net_->OnPacket(*c.packet, c.source, NodeAddress(), false);
    EXPECT_EQ(scheduled(), c.taken) << c.what;
  }
}

TEST_F(HolePunchingTest, ScheduleTravelsInSingleBytes) {
  net_->SetPathOptions(40, 1200000, 35, 5, 300);
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Session();
  s.listed = true;
  s.state = 1;
  s.relayed = true;
  // Without a candidate the attempt leaves no time behind, so the call below with the same clock
  // value can still go ahead.
  net_->StartCoordinatedPunch(s, 5000);
  EXPECT_EQ(s.lastPunchMs, 0u) << "no IPv4 candidate: nothing to punch";
  s.candidates = {peerEndpoint_};
  net_->StartCoordinatedPunch(s, 5000);
  EXPECT_EQ(s.lastPunchMs, 5000u);
  EXPECT_EQ(s.punchNextMs, 5035u);
  // 300 is 256 + 44, and the low byte is 44. The initiator uses the shortened value itself, so
  // both sides keep the same interval.
  EXPECT_EQ(s.punchIntervalMs, 44u);  // 300 carried in one byte
  EXPECT_EQ(s.punchRoundsLeft, 5);
}

TEST_F(HolePunchingTest, EachRoundFiresOneHandshakeAtEveryCandidate) {
  // Four endpoints of the member, each a socket of its own: every round reaches every one of them.
  std::vector<int> sockets = {peer_};
  std::vector<Endpoint> endpoints = {peerEndpoint_};
  for (int i = 0; i < 3; ++i) {
    uint16_t port = 0;
    const int fd = qmtest::BindLoopbackUdp(port);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    // INADDR_LOOPBACK is in host byte order, which is what FromIpv4 takes, as the 0x7F000001 in
    // the tests above shows.
    endpoints.push_back(Endpoint::FromIpv4(INADDR_LOOPBACK, port));
  }
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession& s = Session();
    s.listed = true;
    s.state = 1;
    s.relayed = true;
    s.candidates = endpoints;
    std::vector<uint8_t> payload;
    // An empty endpoint list sends the schedule alone; the candidates set by hand stay as they
    // are.
    BuildPunchPayload(35, 5, 40, {}, payload);
    net_->OnPunchRequest(PunchPacket(payload), s, 100);
    // The request came at 100 with a wait of 35, so the rounds are played at 135, 175, 215, 255
    // and 295 without any real waiting.
    uint64_t now = s.punchNextMs;
    int rounds = 0;
    // The last round sets punchNextMs back to 0. The bound of 20 ends the loop should that not
    // happen.
    while (s.punchNextMs != 0 && rounds < 20) {
      net_->PunchRound(s, now);
      now += s.punchIntervalMs;
      ++rounds;
    }
    EXPECT_EQ(rounds, 5);
    EXPECT_EQ(s.punchRoundsSent, 5);
    EXPECT_TRUE(s.relayed) << "the rounds go direct, the session keeps its relay";
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    // The handshakes have been queuing in the sockets since the rounds ran. Five rounds at four
    // candidates make 20 in all, five on each socket.
    EXPECT_EQ(HandshakesReceived(sockets[i], 300), 5) << endpoints[i].ToString();
    // peer_ comes from the base fixture and is left open; only the three sockets opened here are
    // closed.
    if (sockets[i] != peer_) close(sockets[i]);
  }
}

}  // namespace
}  // namespace qm
