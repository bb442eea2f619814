// Relay servers on real networks and sockets: registration with the token cut to 64 bytes, the observed endpoint
// taken only from the relay in use, failover timing and its trigger, the relay decision of a handshaking session,
// the per-session rate limit and back-pressure.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/network/relay_fixture.h"
#include "tests/support/common/loopback_udp.h"
#include "tests/support/relay/test_relay_server.h"

namespace qmtest {
namespace {

using qm::Endpoint;
using qm::Network;
using qm::PacketType;
using qm::PeerSession;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class RelayServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    LogCapture::Clear();
    ASSERT_TRUE(relay_.Start("127.0.0.1", 0));
  }
  void TearDown() override {
    relay_.Stop();
    LogCapture::Remove();
  }
  TestRelayServer relay_;
};

TEST_F(RelayServersTest, RegistrationCarriesAtMost64TokenBytesAndRepeatsAfter20Seconds) {
  struct Case {
    std::string token;
    std::string sent;
    const char* logged;
  } cases[] = {
      {std::string(70, 'k'), std::string(64, 'k'), "（令牌已配置）"},
      {"", "", "（令牌空）"},
  };
  for (const Case& c : cases) {
    StartedNode a;
    TestRelayServer relay;
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    auto net = a.AddNetwork(LabConfig(), false);
    {
      std::lock_guard<std::mutex> lock(net->mutex);
      net->relay = Relay("127.0.0.1", relay.port(), c.token);
    }
    LogCapture::Clear();
    const uint64_t now = 1000000;
    net->RegisterWithRelay(now);
    ASSERT_TRUE(relay.WaitForRegistration(qm::FormatNodeAddress(a.node.identity.address), 2000));
    const auto regs = relay.Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].token, c.sent);
    EXPECT_EQ(regs[0].network, 7);
    EXPECT_EQ(LogCapture::Count(std::string("已向中继服务器 127.0.0.1:") + std::to_string(relay.port()) + " 登记" +
                                c.logged),
              1);
    EXPECT_TRUE(WaitUntil([&] { return relay.counters().queriesAnswered == 1; }, 2000)) << "endpoint query follows";
    EXPECT_EQ(net->lastRelayRegisterMs, now);

    net->RegisterWithRelay(now + 19999);
    net->RegisterWithRelay(now + 20000);
    EXPECT_TRUE(WaitUntil([&] { return relay.counters().registrations == 2; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(relay.counters().registrations, 2u);
    EXPECT_EQ(LogCapture::Count("已向中继服务器"), 1) << "only the first registration with a relay is logged";
  }
}

// Between registrations the relay in use is asked for the endpoint every 4 s while any established session is
// relayed, through the server or through an agent (whose other end may still send through the server), and never
// otherwise.
TEST_F(RelayServersTest, TheRelayInUseIsAskedBetweenRegistrationsOnlyWhileSessionsAreRelayed) {
  struct Row {
    const char* what;
    int32_t state;
    bool relayed;
    bool throughAgent;
    bool asks;
  };
  const Row rows[] = {
      {"no relayed session", 2, false, false, false},
      {"a session through the relay server", 2, true, false, true},
      {"a session through an agent", 2, true, true, true},
      {"a relayed session that is not established", 1, true, false, false},
  };
  for (const Row& row : rows) {
    StartedNode a;
    TestRelayServer relay;
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    auto net = a.AddNetwork(LabConfig(), false);
    {
      std::lock_guard<std::mutex> lock(net->mutex);
      net->relay = Relay("127.0.0.1", relay.port(), "tok");
      PeerSession& s = Member(*net, Address(1), row.state, {});
      s.relayed = row.relayed;
      if (row.throughAgent) s.agent = Address(2);
    }
    const uint64_t now = 1000000;
    net->RegisterWithRelay(now);
    ASSERT_TRUE(WaitUntil([&] { return relay.counters().queriesAnswered == 1; }, 2000)) << row.what;
    // Within the interval after the registration's own query nothing more; from 4 s on one query per interval.
    for (uint64_t at : {now + 100, now + 3999, now + 4000, now + 4500, now + 8000}) net->AskRelayInUse(at);
    const uint64_t expected = row.asks ? 3 : 1;
    EXPECT_TRUE(WaitUntil([&] { return relay.counters().queriesAnswered == expected; }, 2000)) << row.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(relay.counters().queriesAnswered, expected) << row.what;
    EXPECT_EQ(relay.counters().registrations, 1u) << row.what << ": a query, not a registration";
  }
}

TEST_F(RelayServersTest, ObservedEndpointIsTakenOnlyFromTheRelayInUse) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    net->relay = Relay("127.0.0.1", relay_.port(), "t");
  }
  // The tick registers at once and the relay answers the query with the endpoint it saw.
  const Endpoint seen = a.loopback();
  ASSERT_TRUE(WaitUntil([&] { return a.node.PublicEndpoint() == seen; }, 3000));
  EXPECT_TRUE(LogCapture::Has("中继观测到本机公网端点 " + seen.ToString() + "（原 未知）"));
  EXPECT_EQ(net->observedCount.load(), 1);

  auto answer = [&](uint32_t ip, uint16_t port, uint16_t flags) {
    std::vector<uint8_t> payload = {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                                    static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip),
                                    static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
    std::vector<uint8_t> d;
    qm::BuildPacket(d, PacketType::ObservedEndpoint, 7, qm::NodeAddress(), a.node.identity.address, 0,
                    payload.data(), payload.size(), flags);
    return d;
  };
  const uint32_t forgedIp = 0x01020304;
  // From any other endpoint, even with a valid payload: ignored.
  UdpPeer stranger;
  ASSERT_TRUE(stranger.SendTo(answer(forgedIp, 5555, 0), a.loopback()));
  // From the relay, but flagged as a query, or with a zero port: ignored.
  ASSERT_TRUE(relay_.SendRaw(answer(forgedIp, 5555, 8), "127.0.0.1", a.node.UdpPort()));
  ASSERT_TRUE(relay_.SendRaw(answer(forgedIp, 0, 0), "127.0.0.1", a.node.UdpPort()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.node.PublicEndpoint(), seen);
  EXPECT_EQ(net->observedCount.load(), 1);

  // From the relay in use: taken, and every change of port counts towards the symmetric-NAT warning.
  ASSERT_TRUE(relay_.SendRaw(answer(forgedIp, 5555, 0), "127.0.0.1", a.node.UdpPort()));
  const Endpoint moved = Endpoint::FromIpv4(forgedIp, 5555);
  ASSERT_TRUE(WaitUntil([&] { return a.node.PublicEndpoint() == moved; }, 2000));
  EXPECT_TRUE(LogCapture::Has("中继观测到本机公网端点 1.2.3.4:5555（原 " + seen.ToString() + "）"));
  ASSERT_TRUE(relay_.SendRaw(answer(forgedIp, 5556, 0), "127.0.0.1", a.node.UdpPort()));
  ASSERT_TRUE(LogCapture::WaitFor("疑似对称型 NAT", 2000));
  EXPECT_TRUE(LogCapture::Has("中继两次以上看到不同公网端口（2 次），疑似对称型 NAT，打洞成功率会明显下降"));
  std::lock_guard<std::mutex> lock(net->mutex);
  EXPECT_EQ(net->observedPortChanges, 2);
  EXPECT_EQ(net->observedPort, 5556);
}

TEST_F(RelayServersTest, AnAnswerMatchingTheControllersEndpointIsLoggedOnce) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  a.node.SetPublicEndpoint(a.loopback());
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    net->relay = Relay("127.0.0.1", relay_.port());
  }
  ASSERT_TRUE(LogCapture::WaitFor("（与控制器一致）", 3000));
  EXPECT_TRUE(LogCapture::Has("中继观测到本机公网端点 " + a.loopback().ToString() + "（与控制器一致）"));
  EXPECT_FALSE(LogCapture::Has("（原 "));
}

TEST_F(RelayServersTest, PoolChoiceAndFailoverTiming) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  std::lock_guard<std::mutex> lock(net->mutex);
  // Every entry at or above the mark: entry 0; a mark outside 1..100 counts as 80.
  for (int mark : {0, 101}) {
    net->ChooseRelay({Relay("127.0.0.2", 1, "", 90), Relay("127.0.0.3", 2, "", 85)}, mark);
    EXPECT_EQ(net->relayHighWater, 80);
    EXPECT_EQ(net->relayPoolIndex, 0u);
  }
  net->ChooseRelay({Relay("127.0.0.2", 1, "", 95), Relay("127.0.0.3", 2, "", 40), Relay("127.0.0.4", 3, "", 10)}, 50);
  EXPECT_EQ(net->relayPoolIndex, 1u);
  EXPECT_EQ(net->relay.host, "127.0.0.3");

  LogCapture::Clear();
  EXPECT_TRUE(net->FailoverRelay());
  EXPECT_EQ(net->relay.host, "127.0.0.4");
  EXPECT_EQ(net->lastRelayRegisterMs, 0u);
  EXPECT_TRUE(LogCapture::Has("中转 127.0.0.3:2 发不出去，切到 127.0.0.4:3（负载 10%）"));
  // A second failover within five seconds does nothing.
  net->lastRelayFailoverMs = qm::SteadyMs() - 3000;
  EXPECT_FALSE(net->FailoverRelay());
  EXPECT_EQ(net->relay.host, "127.0.0.4");
  net->lastRelayFailoverMs = qm::SteadyMs() - 5000;
  EXPECT_TRUE(net->FailoverRelay());
  EXPECT_EQ(net->relay.host, "127.0.0.2") << "the index wraps around the pool";

  // A single relay cannot be switched.
  net->ChooseRelay({Relay("127.0.0.2", 1)}, 80);
  net->lastRelayFailoverMs = 0;
  EXPECT_FALSE(net->FailoverRelay());
}

TEST_F(RelayServersTest, AFailedSendSwitchesRelaysButAnUnparsableHostDoesNot) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  std::lock_guard<std::mutex> lock(net->mutex);
  PeerSession& b = Member(*net, Address(2), 1, {});
  const std::vector<uint8_t> inner(40, 0x55);

  // The broadcast address refuses a datagram from a socket without SO_BROADCAST: a real failed send.
  net->ChooseRelay({Relay("255.255.255.255", 9), Relay("127.0.0.1", relay_.port())}, 80);
  ASSERT_EQ(net->relayPoolIndex, 0u);
  net->SendViaRelay(inner, b);
  EXPECT_EQ(net->relayPoolIndex, 1u);
  EXPECT_EQ(net->relay.port, relay_.port());

  // A registration that cannot be sent fails over as well.
  net->ChooseRelay({Relay("255.255.255.255", 9), Relay("127.0.0.1", relay_.port())}, 80);
  net->lastRelayFailoverMs = 0;
  net->mutex.unlock();
  net->RegisterWithRelay(1000000);
  net->mutex.lock();
  EXPECT_EQ(net->relayPoolIndex, 1u);

  // A host that does not parse as an address sends nothing and switches nothing, on both paths.
  net->ChooseRelay({Relay("relay.example", 9), Relay("127.0.0.1", relay_.port())}, 80);
  net->lastRelayFailoverMs = 0;
  net->SendViaRelay(inner, b);
  net->mutex.unlock();
  net->RegisterWithRelay(2000000);
  net->RegisterWithRelay(2000100);
  net->mutex.lock();
  EXPECT_EQ(net->relayPoolIndex, 0u);
  EXPECT_EQ(net->lastRelayRegisterMs, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(relay_.counters().received, 0u);
}

// A relay whose port answers "unreachable" (nothing listens there any more): the next envelope's ICMP error moves
// the network to the next entry, and the controller's pool, which still lists the dead one first, does not move it
// back until the hold has passed; with every entry gone the usual choice applies.
TEST_F(RelayServersTest, ARelayThatAnswersUnreachableIsLeftAndPassedOverByThePool) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  uint16_t deadPort = 0;
  close(BindLoopbackUdp(deadPort));  // a port where nothing listens
  const std::vector<qm::RelayServer> pool = {Relay("127.0.0.1", deadPort, "", 10),
                                             Relay("127.0.0.1", relay_.port(), "", 50)};
  const std::vector<uint8_t> inner(40, 0x55);
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    net->ChooseRelay(pool, 80);
    ASSERT_EQ(net->relay.port, deadPort);
    net->SendViaRelay(inner, Member(*net, Address(2), 2, {}));
  }
  auto inUse = [&] {
    std::lock_guard<std::mutex> lock(net->mutex);
    return net->relay.port;
  };
  ASSERT_TRUE(WaitUntil([&] { return inUse() == relay_.port(); }, 3000)) << "no failover on the ICMP error";
  EXPECT_TRUE(LogCapture::Has("中转 127.0.0.1:" + std::to_string(deadPort) + " 发不出去，切到 127.0.0.1:" +
                              std::to_string(relay_.port())));
  std::lock_guard<std::mutex> lock(net->mutex);
  net->ChooseRelay(pool, 80);
  EXPECT_EQ(net->relay.port, relay_.port()) << "the next pool passes over the dead entry";
  EXPECT_EQ(net->relayPoolIndex, 1u);
  // A second ICMP error naming a relay that is not in use changes nothing.
  net->mutex.unlock();
  net->OnRelayUnreachable(Endpoint::FromIpv4(0x7F000001u, deadPort), Endpoint(), ECONNREFUSED);
  // "Port unreachable" from another host than the relay's is not believed.
  net->OnRelayUnreachable(Endpoint::FromIpv4(0x7F000001u, relay_.port()), Endpoint::FromIpv4(0x7F000002u, 0),
                          ECONNREFUSED);
  net->mutex.lock();
  EXPECT_EQ(net->relay.port, relay_.port());
  // Every entry gone: the first below the mark again.
  net->relayGone["127.0.0.1:" + std::to_string(relay_.port())].untilMs = qm::SteadyMs() + 60000;
  net->ChooseRelay(pool, 80);
  EXPECT_EQ(net->relayPoolIndex, 0u);
  // The hold passes: the controller's choice applies again.
  net->relayGone.clear();
  net->relayGone["127.0.0.1:" + std::to_string(deadPort)].untilMs = qm::SteadyMs() - 1;
  net->ChooseRelay(pool, 80);
  EXPECT_EQ(net->relayPoolIndex, 0u);
  EXPECT_TRUE(net->relayGone.empty()) << "expired holds are forgotten";

  // Found gone again, it comes back: the endpoint query of the next tick gets an answer, the hold ends, and the
  // pool's first entry is taken again, as by every member that never saw it die.
  net->relayGone["127.0.0.1:" + std::to_string(deadPort)].untilMs = qm::SteadyMs() + 60000;
  net->ChooseRelay(pool, 80);
  ASSERT_EQ(net->relayPoolIndex, 1u);
  TestRelayServer back;
  ASSERT_TRUE(back.Start("127.0.0.1", deadPort));
  net->mutex.unlock();
  net->QueryGoneRelays(qm::SteadyMs());
  const bool cleared = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> inner(net->mutex);
        return net->relayGone.empty();
      },
      3000);
  net->mutex.lock();
  EXPECT_TRUE(cleared) << "the answer of the relay that came back ends its hold";
  EXPECT_EQ(back.counters().queriesAnswered, 1u);
  net->ChooseRelay(pool, 80);
  EXPECT_EQ(net->relayPoolIndex, 0u);
  back.Stop();
}

TEST_F(RelayServersTest, EnvelopesReachTheRelayWrappedForTheMember) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  UdpPeer fakeRelay;
  std::lock_guard<std::mutex> lock(net->mutex);
  net->relay = Relay("127.0.0.1", fakeRelay.port());
  PeerSession& b = Member(*net, Address(2), 1, {});
  std::vector<uint8_t> inner;
  const uint8_t body[3] = {1, 2, 3};
  qm::BuildPacket(inner, PacketType::Probe, 7, a.node.identity.address, b.address, 99, body, 3, 1);
  net->SendViaRelay(inner, b);
  std::vector<uint8_t> got;
  ASSERT_TRUE(fakeRelay.Receive(got));
  const qm::ParsedPacket p = Parse(got);
  EXPECT_EQ(p.header.type, PacketType::Envelope);
  EXPECT_EQ(p.header.network, 7);
  EXPECT_EQ(p.header.source, a.node.identity.address);
  EXPECT_EQ(p.header.destination, b.address);
  EXPECT_EQ(p.header.counter, 0u);
  EXPECT_EQ(p.header.flags, 2);
  EXPECT_EQ(std::vector<uint8_t>(p.payload, p.payload + p.payloadLength), inner);

  // Without an enabled relay of its own, the network uses the node's record.
  net->relay = qm::RelayServer();
  a.node.SetRelay(Relay("127.0.0.1", fakeRelay.port()));
  net->SendViaRelay(inner, b);
  EXPECT_TRUE(fakeRelay.Receive(got));
  a.node.SetRelay(qm::RelayServer());
  net->SendViaRelay(inner, b);
  EXPECT_FALSE(fakeRelay.Receive(got, 100));
}

TEST_F(RelayServersTest, RelayDecisionOfAHandshakingSession) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  std::lock_guard<std::mutex> lock(net->mutex);
  net->relay = Relay("127.0.0.1", relay_.port());
  const uint64_t start = 5000000;
  struct Case {
    const char* name;
    bool sameLan;
    uint64_t elapsed;
    bool relayed;
  } cases[] = {
      {"within the direct wait", false, 2999, false},
      {"after the direct wait", false, 3000, true},
      {"same LAN, under three waits", true, 8999, false},
      {"same LAN, after three waits", true, 9000, true},
  };
  uint8_t next = 10;
  for (const Case& c : cases) {
    PeerSession& s = Member(*net, Address(next++), 1, {});
    s.linkStartMs = start;
    s.sameLan = c.sameLan;
    net->DecideRelay(s, start + c.elapsed);
    EXPECT_EQ(s.relayed, c.relayed) << c.name;
    if (c.relayed) {
      EXPECT_EQ(s.agent, qm::NodeAddress());
      EXPECT_EQ(s.relayedSinceMs, start + c.elapsed);
      EXPECT_TRUE(s.relayBucket.configured);
      EXPECT_DOUBLE_EQ(s.relayBucket.rateBytesPerSec, 150000);
      EXPECT_DOUBLE_EQ(s.relayBucket.burstBytes, 300000);
    }
  }
  EXPECT_TRUE(LogCapture::Has("直连 3000 ms 未通、网内无可用代理，改走服务器中继 127.0.0.1:" +
                              std::to_string(relay_.port()) + "（源端限速 1200 kbps）"));

  // A link that started after the caller read its clock has not waited yet.
  PeerSession& late = Member(*net, Address(29), 1, {});
  late.linkStartMs = start + 100;
  net->DecideRelay(late, start);
  EXPECT_FALSE(late.relayed);

  // A pending agent is awaited until its time runs out, then the relay is taken.
  PeerSession& p = Member(*net, Address(30), 1, {});
  p.linkStartMs = start;
  p.pendingAgent = Address(31);
  p.pendingAgentUntilMs = start + 6000;
  net->DecideRelay(p, start + 5999);
  EXPECT_FALSE(p.relayed);
  net->DecideRelay(p, start + 6000);
  EXPECT_TRUE(p.relayed);
  EXPECT_EQ(p.pendingAgent, qm::NodeAddress());

  // Without an enabled relay the direct attempts go on.
  net->relay = qm::RelayServer();
  PeerSession& q = Member(*net, Address(40), 1, {});
  q.linkStartMs = start;
  net->DecideRelay(q, start + 10000);
  EXPECT_FALSE(q.relayed);
}

TEST_F(RelayServersTest, RelaySlotsKeepFurtherSessionsDirect) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  std::lock_guard<std::mutex> lock(net->mutex);
  net->relay = Relay("127.0.0.1", relay_.port());
  net->config.relaySlots = 2;
  for (uint8_t i = 1; i <= 2; ++i) Member(*net, Address(i), 2, {}).relayed = true;
  // Relayed but still handshaking: not counted.
  Member(*net, Address(3), 1, {}).relayed = true;
  EXPECT_EQ(net->CountRelayedSessions(), 2);
  PeerSession& s = Member(*net, Address(9), 1, {});
  s.linkStartMs = 1000000;
  LogCapture::Clear();
  net->DecideRelay(s, 1004000);
  net->DecideRelay(s, 1005000);
  EXPECT_FALSE(s.relayed);
  EXPECT_EQ(LogCapture::Count("需要中继，但并发令牌已用满（2/2），继续试直连"), 1) << "at most once per 30 s";
  net->DecideRelay(s, 1034001);
  EXPECT_EQ(LogCapture::Count("并发令牌已用满"), 2);
  // No limit at 0.
  net->config.relaySlots = 0;
  net->DecideRelay(s, 1034002);
  EXPECT_TRUE(s.relayed);
}

TEST_F(RelayServersTest, RelayedSessionsAreRateLimitedAndDropsAreCounted) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  std::lock_guard<std::mutex> lock(net->mutex);
  PeerSession& direct = Member(*net, Address(1), 2, {});
  PeerSession& relayed = Member(*net, Address(2), 2, {});
  relayed.relayed = true;
  const uint64_t now = 7000000;
  EXPECT_TRUE(net->ConsumeRelayBudget(direct, 10000000, now)) << "a direct session is never limited";
  // 1200 kbps with 2000 ms of burst: 300000 bytes at once, then 150 bytes per ms.
  EXPECT_TRUE(net->ConsumeRelayBudget(relayed, 300000, now));
  EXPECT_FALSE(net->ConsumeRelayBudget(relayed, 1440, now));
  EXPECT_TRUE(net->ConsumeRelayBudget(relayed, 1440, now + 10));
  EXPECT_FALSE(net->ConsumeRelayBudget(relayed, 1440, now + 10));
  EXPECT_EQ(relayed.throttledCount, 2u);
  EXPECT_EQ(net->dropped, 2u);
}

TEST_F(RelayServersTest, AForceRelayMemberGetsNothingDirectlyOnAnySendPath) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), false);
  UdpPeer member, fakeRelay;
  std::lock_guard<std::mutex> lock(net->mutex);
  net->relay = Relay("127.0.0.1", fakeRelay.port());
  PeerSession& m = Member(*net, Address(2), 2, {member.endpoint()});
  uint8_t key[32] = {7};
  ASSERT_TRUE(m.sendCipher.Set(key));
  const std::vector<uint8_t> frame(100, 0x45);
  const std::vector<uint8_t> stamp(8, 1);
  const Endpoint from = member.endpoint();
  for (bool force : {false, true}) {
    net->config.forceRelay.clear();
    if (force) net->config.forceRelay.push_back(qm::FormatNodeAddress(m.address));
    m.relayed = false;
    net->SendData(m, frame.data(), frame.size());
    m.relayed = true;
    net->OnProbe(m, stamp, from, false);
    net->SendHandshake(m, true, false, &from, false);
    std::vector<uint8_t> d;
    int direct = 0;
    while (member.Receive(d, 200)) ++direct;
    const int relayed = fakeRelay.Drain();
    if (force) {
      EXPECT_EQ(direct, 0) << "data, the probe reply's direct copy and the handshake's direct copy";
      EXPECT_EQ(relayed, 3);
    } else {
      EXPECT_EQ(direct, 3);
    }
  }
}

TEST_F(RelayServersTest, AnEnvelopeCountsAsRelayedOnlyFromTheRelayInUse) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  const qm::NodeAddress m = Address(2);
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    net->relay = Relay("127.0.0.1", relay_.port());
    Member(*net, m, 2, {Endpoint::FromIpv4(0x7F000001, 1)});
  }
  // A capability announcement of member m, wrapped for this node as a relay server would deliver it.
  const uint8_t offer[3] = {1, 0x10, 0x00};
  std::vector<uint8_t> inner, envelope;
  qm::BuildPacket(inner, PacketType::ProxyCapability, 7, m, a.node.identity.address, 0, offer, 3, 0);
  qm::BuildPacket(envelope, PacketType::Envelope, 7, m, a.node.identity.address, 0, inner.data(), inner.size(), 2);
  auto capable = [&] {
    std::lock_guard<std::mutex> lock(net->mutex);
    return net->FindSession(m)->peerProxyCapable;
  };
  UdpPeer stranger;
  ASSERT_TRUE(stranger.SendTo(envelope, a.loopback()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(capable()) << "from neither a member nor the relay: dropped";
  ASSERT_TRUE(relay_.SendRaw(envelope, "127.0.0.1", a.node.UdpPort()));
  EXPECT_TRUE(WaitUntil(capable, 2000)) << "through the relay server: delivered";
}

TEST_F(RelayServersTest, AnEnvelopeFromAnotherEnabledPoolEntryIsDelivered) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  const qm::NodeAddress m = Address(2);
  UdpPeer inUse;
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    // The relay in use is another entry; the test relay server is the pool's second one.
    net->relayPool = {Relay("127.0.0.1", inUse.port()), Relay("127.0.0.1", relay_.port())};
    net->relay = net->relayPool[0];
    Member(*net, m, 2, {Endpoint::FromIpv4(0x7F000001, 1)});
  }
  const uint8_t offer[3] = {1, 0x10, 0x00};
  std::vector<uint8_t> inner, envelope;
  qm::BuildPacket(inner, PacketType::ProxyCapability, 7, m, a.node.identity.address, 0, offer, 3, 0);
  qm::BuildPacket(envelope, PacketType::Envelope, 7, m, a.node.identity.address, 0, inner.data(), inner.size(), 2);
  ASSERT_TRUE(relay_.SendRaw(envelope, "127.0.0.1", a.node.UdpPort()));
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(net->mutex);
        return net->FindSession(m)->peerProxyCapable;
      },
      2000));
}

TEST_F(RelayServersTest, BackPressureCountsOnlyFromTheRelayInUse) {
  StartedNode a;
  auto net = a.AddNetwork(LabConfig(), true);
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    net->relay = Relay("127.0.0.1", relay_.port());
  }
  ASSERT_TRUE(relay_.WaitForRegistration(qm::FormatNodeAddress(a.node.identity.address), 3000));
  LogCapture::Clear();
  // A stranger's notice is not the relay's.
  UdpPeer stranger;
  std::vector<uint8_t> notice;
  const uint8_t rate[4] = {0x00, 0xFA, 0x00, 0x00};  // 64000 bits per second
  qm::BuildPacket(notice, PacketType::RelayBackPressure, 7, qm::NodeAddress(), a.node.identity.address, 0, rate, 4, 0);
  ASSERT_TRUE(stranger.SendTo(notice, a.loopback()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(LogCapture::Has("中继回压"));
  ASSERT_EQ(relay_.SendBackPressure(64000), 1);
  ASSERT_TRUE(LogCapture::WaitFor("中继回压", 2000));
  EXPECT_TRUE(LogCapture::Has("中继回压：服务器建议降到 64 bps，本端限速 1200 kbps 保持不变"));
  std::lock_guard<std::mutex> lock(net->mutex);
  EXPECT_EQ(net->config.relayRateKbps, 1200) << "the own rate is not lowered";
}

}  // namespace
}  // namespace qmtest
