// Members that cannot reach each other directly, in network namespaces on one bridge with the test controller and
// test relay servers: nftables drops the path between A and B; their session comes up through the relay server and
// moves to the next pool entry when its relay dies; with the relay gone and C offering itself, it comes up through
// C, and goes back to the direct path once that is restored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/engine/network/relay_fixture.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"
#include "tests/support/relay/test_relay_server.h"

namespace qmtest {
namespace {

constexpr const char* kNet = "00000000000e2e01";
constexpr const char* kControllerIp = "10.77.0.2";

// The engine log of every member of the lab, for the failure message.
std::string LabLog() {
  std::string text;
  for (const std::string& l : LogCapture::Lines()) {
    if (l.find("心跳") == std::string::npos && l.find("TUN 读入") == std::string::npos) text += "  | " + l + "\n";
  }
  return text;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// One member: a node in its own namespace, joined to the lab network.
struct LabMember {
  std::string ns;
  std::string ip;
  std::string dir;
  qm::Node node;
  std::shared_ptr<qm::Network> net;

  ~LabMember() {
    node.Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string address() const { return qm::FormatNodeAddress(node.identity.address); }
  // A copy of what this member's session with `other` says, under the network's mutex.
  template <typename F>
  auto With(const LabMember& other, F read) {
    std::lock_guard<std::mutex> lock(net->mutex);
    qm::PeerSession* s = net->FindSession(other.node.identity.address);
    return read(s);
  }
  bool Knows(const LabMember& other) {
    return With(other, [](qm::PeerSession* s) { return s && s->listed && !s->candidates.empty(); });
  }
  int State(const LabMember& other) {
    return With(other, [](qm::PeerSession* s) { return s ? s->state : -1; });
  }
  bool Relayed(const LabMember& other) {
    return With(other, [](qm::PeerSession* s) { return s && s->relayed; });
  }
  qm::NodeAddress Agent(const LabMember& other) {
    return With(other, [](qm::PeerSession* s) { return s ? s->agent : qm::NodeAddress(); });
  }
  // Sealed data frames to `other` on the session's current path (the adapter is not needed to send them).
  void SendFrames(const LabMember& other, int count) {
    std::lock_guard<std::mutex> lock(net->mutex);
    qm::PeerSession* s = net->FindSession(other.node.identity.address);
    if (!s) return;
    std::vector<uint8_t> frame(200, 0);
    frame[0] = 0x45;
    for (int i = 0; i < count; ++i) net->SendData(*s, frame.data(), frame.size());
  }
};

class RelayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_NETNS();
    LogCapture::Install();
    LogCapture::Clear();
    std::string error;
    ASSERT_TRUE(lab_.AddBridge("lanbr", &error)) << error;
    ctl_ = lab_.AddNamespace("ctl", &error);
    ASSERT_FALSE(ctl_.empty()) << error;
    ASSERT_TRUE(lab_.ConnectToBridge(ctl_, "c0", std::string(kControllerIp) + "/24", "lanbr", &error)) << error;
    bool started = false;
    ASSERT_TRUE(lab_.RunIn(ctl_, [&] {
      TestController::Options options;
      options.bindAddress = kControllerIp;
      started = controller_.Start(options, &error) && relay1_.Start(kControllerIp, 0, &error) &&
                relay2_.Start(kControllerIp, 0, &error);
    }));
    ASSERT_TRUE(started) << error;
    TestNetwork n;
    n.id = kNet;
    n.name = "relay-lab";
    n.index = 3;
    controller_.SetNetwork(n);
  }
  void TearDown() override {
    members_.clear();
    relay1_.Stop();
    relay2_.Stop();
    controller_.Stop();
    lab_.Teardown();
    LogCapture::Remove();
  }

  void OfferRelays(int load1, int load2, bool withFirst = true) {
    TestRelayPart part;
    part.present = true;
    part.hasList = true;
    part.highWater = 80;
    if (withFirst) part.list.push_back({1, kControllerIp, relay1_.port(), "tok-1", 100, 1, load1, 0, -1});
    part.list.push_back({2, kControllerIp, relay2_.port(), "tok-2", 100, 1, load2, 0, -1});
    controller_.SetRelay(kNet, part);
  }
  void NoRelay() {
    TestRelayPart part;
    part.present = true;
    part.enabled = false;
    controller_.SetRelay(kNet, part);
  }

  LabMember& AddMember(const std::string& tag, const std::string& ip) {
    auto m = std::make_unique<LabMember>();
    std::string error;
    m->ns = lab_.AddNamespace(tag, &error);
    EXPECT_FALSE(m->ns.empty()) << error;
    EXPECT_TRUE(lab_.ConnectToBridge(m->ns, tag + "0", ip + "/24", "lanbr", &error)) << error;
    m->ip = ip;
    char pattern[] = "/tmp/qm-relay-e2e-XXXXXX";
    m->dir = mkdtemp(pattern);
    members_.push_back(std::move(m));
    return *members_.back();
  }
  // A member behind a NAT router: the router sits on the bridge at `routerIp`, the member on a link of its own
  // (10.8n.0.2/24 behind 10.8n.0.1), and the router masquerades the member's traffic (endpoint-independent port,
  // replies only from where the member sent to: a port-restricted NAT).
  LabMember& AddMemberBehindNat(const std::string& tag, const std::string& routerIp, int subnet) {
    std::string error;
    const std::string router = lab_.AddNamespace("r" + tag, &error);
    EXPECT_FALSE(router.empty()) << error;
    EXPECT_TRUE(lab_.ConnectToBridge(router, "wan", routerIp + "/24", "lanbr", &error)) << error;
    auto m = std::make_unique<LabMember>();
    m->ns = lab_.AddNamespace(tag, &error);
    EXPECT_FALSE(m->ns.empty()) << error;
    const std::string net = "10." + std::to_string(subnet) + ".0.";
    EXPECT_TRUE(lab_.Link(router, "lan", net + "1/24", m->ns, tag + "0", net + "2/24", &error)) << error;
    EXPECT_TRUE(lab_.SetDefaultRoute(m->ns, net + "1", &error)) << error;
    EXPECT_TRUE(lab_.EnableForwarding(router, &error)) << error;
    EXPECT_TRUE(lab_.Masquerade(router, "wan", net + "0/24", &error)) << error;
    // Like a home router, it drops unsolicited datagrams at its own outside address before they leave any state.
    EXPECT_TRUE(lab_.Nft(router,
                         "add table inet natedge\n"
                         "add chain inet natedge input { type filter hook input priority 0; policy accept; }\n"
                         "add rule inet natedge input iifname \"wan\" ct state new drop\n",
                         &error))
        << error;
    m->ip = net + "2";
    char pattern[] = "/tmp/qm-relay-e2e-XXXXXX";
    m->dir = mkdtemp(pattern);
    members_.push_back(std::move(m));
    return *members_.back();
  }
  // Starts the member's node inside its namespace (its sockets and threads stay there) and joins the network.
  void Join(LabMember& m) {
    std::string error;
    bool ok = false;
    ASSERT_TRUE(lab_.RunIn(m.ns, [&] {
      if (!m.node.Init(m.dir, error)) return;
      m.node.natPmpAllowed = false;
      m.node.SetControllerUrl(controller_.Url());
      if (!m.node.Start(0)) return;
      m.net = m.node.Join(kNet, m.ns, error);
      ok = m.net != nullptr;
    }));
    ASSERT_TRUE(ok) << error;
  }
  // Each side drops what arrives from the other: the datagrams leave and are lost on the way, as behind a
  // firewall or NAT elsewhere (a local drop on output would fail the send at once).
  void BlockPath(const LabMember& x, const LabMember& y) {
    for (const LabMember* m : {&x, &y}) {
      const std::string from = m == &x ? y.ip : x.ip;
      std::string error;
      ASSERT_TRUE(lab_.Nft(m->ns,
                           "add table inet qmtest\n"
                           "add chain inet qmtest input { type filter hook input priority -10; policy accept; }\n"
                           "add rule inet qmtest input ip saddr " + from + " drop\n",
                           &error))
          << error;
    }
  }
  void RestorePath(const LabMember& x, const LabMember& y) {
    EXPECT_TRUE(lab_.ClearRules(x.ns));
    EXPECT_TRUE(lab_.ClearRules(y.ns));
  }
  // Opens the link as the first frame from the adapter would, and waits until the session is established; the
  // time it took, or -1. (A ping would repeat the handshake every 100 ms and so hold off the relay decision.)
  int64_t LinkUp(LabMember& from, const LabMember& to, int timeoutMs) {
    const uint64_t start = qm::SteadyMs();
    {
      std::lock_guard<std::mutex> lock(from.net->mutex);
      qm::PeerSession* s = from.net->FindSession(to.node.identity.address);
      if (!s) return -1;
      from.net->LinkOnDemand(*s, start, "隧道首包");
    }
    if (!WaitFor([&] { return from.State(to) == 2; }, timeoutMs)) return -1;
    return static_cast<int64_t>(qm::SteadyMs() - start);
  }

  // ICMP echo from `from`'s adapter to `to`'s overlay address, through whatever path the session takes.
  bool PingOverlay(LabMember& from, const LabMember& to, int count) {
    const std::string ip = from.With(to, [](qm::PeerSession* s) { return s ? s->ip : std::string(); });
    if (ip.empty()) return false;
    if (!WaitFor([&] { return from.net->tunRunning.load() && to.net->tunRunning.load(); }, 10000)) return false;
    CommandResult r = lab_.Exec(from.ns, "ping", {"-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "2", ip},
                                (count + 5) * 2000);
    if (!r.ok()) std::printf("ping %s from %s: %s\n", ip.c_str(), from.ns.c_str(), r.output.c_str());
    return r.ok();
  }

  NetnsLab lab_;
  std::string ctl_;
  TestController controller_;
  TestRelayServer relay1_, relay2_;
  std::vector<std::unique_ptr<LabMember>> members_;
};

TEST_F(RelayE2eTest, BlockedMembersTalkThroughTheRelayAndMoveToTheNextWhenItDies) {
  OfferRelays(10, 50);
  LabMember& a = AddMember("a", "10.77.0.11");
  LabMember& b = AddMember("b", "10.77.0.12");
  BlockPath(a, b);
  Join(a);
  Join(b);
  ASSERT_TRUE(WaitFor([&] { return a.Knows(b) && b.Knows(a); }, 12000)) << "member lists with endpoints";
  ASSERT_TRUE(relay1_.WaitForRegistration(a.address(), 8000));
  ASSERT_TRUE(relay1_.WaitForRegistration(b.address(), 8000));
  for (const auto& r : relay1_.Registrations()) EXPECT_EQ(r.token, "tok-1");

  // The direct attempts go nowhere; after the direct wait the relay carries the handshake and the session.
  ASSERT_GE(LinkUp(a, b, 15000), 0) << "no session through the relay";
  // The side that started the link tried the direct path for the direct wait; the relay took over at the first
  // retry after it.
  const auto [started, relayedSince] = a.With(b, [](qm::PeerSession* s) {
    return std::make_pair(s ? s->linkStartMs : 0, s ? s->relayedSinceMs : 0);
  });
  ASSERT_NE(started, 0u);
  EXPECT_GE(relayedSince, started + 3000) << "direct wait first";
  EXPECT_LE(relayedSince, started + 3000 + 1500 + 200) << "relay at the first retry after the direct wait";
  EXPECT_TRUE(a.Relayed(b));
  EXPECT_EQ(a.Agent(b), qm::NodeAddress()) << "through the server, not an agent";
  const uint64_t before = relay1_.counters().envelopesForwarded;
  a.SendFrames(b, 50);
  b.SendFrames(a, 50);
  EXPECT_TRUE(WaitFor([&] { return relay1_.counters().envelopesForwarded >= before + 100; }, 3000));
  const uint64_t beforePing = relay1_.counters().envelopesForwarded;
  EXPECT_TRUE(PingOverlay(a, b, 5)) << "the adapters' traffic crosses the relay";
  EXPECT_GE(relay1_.counters().envelopesForwarded, beforePing + 10);

  // The relay dies; the controller reports it full, and the members move to the next pool entry.
  relay1_.Stop();
  OfferRelays(100, 50);
  ASSERT_TRUE(relay2_.WaitForRegistration(a.address(), 12000));
  ASSERT_TRUE(relay2_.WaitForRegistration(b.address(), 12000));
  const uint64_t before2 = relay2_.counters().envelopesForwarded;
  a.SendFrames(b, 50);
  EXPECT_TRUE(WaitFor([&] { return relay2_.counters().envelopesForwarded >= before2 + 50; }, 3000));
  EXPECT_EQ(a.State(b), 2) << "the session survived the change of relay";
  EXPECT_GE(a.net->Ping(b.address()), 0);
  EXPECT_TRUE(PingOverlay(a, b, 3));
  EXPECT_TRUE(LogCapture::Has("已向中继服务器 " + std::string(kControllerIp) + ":" + std::to_string(relay2_.port())));
}

// The controller goes on offering the dead relay first: the members find out for themselves (the relay's host
// answers their datagrams with "port unreachable") and stay on the next entry through the heartbeats that follow.
TEST_F(RelayE2eTest, ARelayThatDiesIsLeftWithoutTheControllersWord) {
  OfferRelays(10, 50);
  LabMember& a = AddMember("a", "10.77.0.11");
  LabMember& b = AddMember("b", "10.77.0.12");
  BlockPath(a, b);
  Join(a);
  Join(b);
  ASSERT_TRUE(WaitFor([&] { return a.Knows(b) && b.Knows(a); }, 12000)) << "member lists with endpoints";
  ASSERT_TRUE(relay1_.WaitForRegistration(a.address(), 8000));
  ASSERT_TRUE(relay1_.WaitForRegistration(b.address(), 8000));
  ASSERT_GE(LinkUp(a, b, 15000), 0) << "no session through the relay";
  ASSERT_TRUE(a.Relayed(b));

  relay1_.Stop();
  const uint64_t died = qm::SteadyMs();
  // The session's probes (every 2 s while it carries data) reach the dead relay and come back unreachable.
  a.SendFrames(b, 5);
  b.SendFrames(a, 5);
  ASSERT_TRUE(relay2_.WaitForRegistration(a.address(), 6000)) << LabLog();
  ASSERT_TRUE(relay2_.WaitForRegistration(b.address(), 6000)) << LabLog();
  EXPECT_LE(qm::SteadyMs() - died, 6000u);
  const std::string line = "中转 " + std::string(kControllerIp) + ":" + std::to_string(relay1_.port()) +
                           " 发不出去，切到 " + kControllerIp + ":" + std::to_string(relay2_.port());
  EXPECT_TRUE(LogCapture::Has(line)) << LabLog();

  // Three heartbeats later, with the pool unchanged, both are still on the second relay and talk through it.
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  for (LabMember* m : {&a, &b}) {
    std::lock_guard<std::mutex> lock(m->net->mutex);
    EXPECT_EQ(m->net->relay.port, relay2_.port()) << m->ns;
  }
  EXPECT_EQ(a.State(b), 2) << LabLog();
  const uint64_t before = relay2_.counters().envelopesForwarded;
  a.SendFrames(b, 20);
  b.SendFrames(a, 20);
  EXPECT_TRUE(WaitFor([&] { return relay2_.counters().envelopesForwarded >= before + 40; }, 3000));
  EXPECT_GE(a.net->Ping(b.address()), 0);
}

// Members whose relayed session carries no data send the relay nothing but their registration every 20 s; they
// still find a dead relay within seconds, because they ask it for their endpoint meanwhile.
TEST_F(RelayE2eTest, MembersWhoseRelayedSessionIsQuietLeaveADeadRelayWithinSeconds) {
  OfferRelays(10, 50);
  LabMember& a = AddMember("a", "10.77.0.11");
  LabMember& b = AddMember("b", "10.77.0.12");
  BlockPath(a, b);
  Join(a);
  Join(b);
  ASSERT_TRUE(WaitFor([&] { return a.Knows(b) && b.Knows(a); }, 12000)) << "member lists with endpoints";
  ASSERT_TRUE(relay1_.WaitForRegistration(a.address(), 8000));
  ASSERT_TRUE(relay1_.WaitForRegistration(b.address(), 8000));
  ASSERT_GE(LinkUp(a, b, 15000), 0) << "no session through the relay";
  ASSERT_TRUE(WaitFor([&] { return a.Relayed(b) && b.Relayed(a); }, 3000));
  // Long at rest, on both sides: the last data is older than the time the round-trip probes run after it, and the
  // direct attempts, which never got an answer, are backed off to their longest pauses.
  for (LabMember* m : {&a, &b}) {
    std::lock_guard<std::mutex> lock(m->net->mutex);
    qm::PeerSession* s = m->net->FindSession((m == &a ? b : a).node.identity.address);
    ASSERT_NE(s, nullptr);
    const uint64_t now = qm::SteadyMs();
    s->lastActivityMs = now - 70000;
    s->directMisses = 10;
    s->lastPunchMs = now;
    s->directProbeSentMs = now;
  }
  // Just after a registration of both, so that the next one is most of its interval away.
  const uint64_t registered = relay1_.counters().registrations;
  ASSERT_TRUE(WaitFor([&] { return relay1_.counters().registrations >= registered + 2; }, 22000));
  relay1_.Stop();
  const uint64_t died = qm::SteadyMs();
  ASSERT_TRUE(relay2_.WaitForRegistration(a.address(), 9000)) << LabLog();
  ASSERT_TRUE(relay2_.WaitForRegistration(b.address(), 9000)) << LabLog();
  EXPECT_LE(qm::SteadyMs() - died, 9000u) << "both found the relay gone well before their next registration";
  EXPECT_EQ(a.State(b), 2);
  EXPECT_GE(a.net->Ping(b.address()), 0) << LabLog();
}

TEST_F(RelayE2eTest, WithoutARelayTheProxyMemberCarriesTheSessionUntilTheDirectPathReturns) {
  NoRelay();
  LabMember& a = AddMember("a", "10.77.0.11");
  LabMember& b = AddMember("b", "10.77.0.12");
  LabMember& c = AddMember("c", "10.77.0.13");
  BlockPath(a, b);
  Join(a);
  Join(b);
  Join(c);
  ASSERT_TRUE(WaitFor([&] { return a.Knows(b) && a.Knows(c) && b.Knows(a) && b.Knows(c) && c.Knows(a) && c.Knows(b); },
                      15000));
  // Both reach C directly, and C announces that it can act as agent.
  ASSERT_GE(LinkUp(a, c, 6000), 0);
  ASSERT_GE(LinkUp(b, c, 6000), 0);
  ASSERT_TRUE(WaitFor([&] { return a.With(c, [](qm::PeerSession* s) { return s && s->peerProxyCapable; }); }, 3000));

  const int64_t tookMs = LinkUp(a, b, 15000);
  ASSERT_GE(tookMs, 0) << "no session through the agent\n" << LabLog();
  EXPECT_LE(tookMs, 3000 + 1500 + 2500 + 1500);
  EXPECT_TRUE(a.Relayed(b));
  EXPECT_EQ(a.Agent(b), c.node.identity.address);
  EXPECT_TRUE(WaitFor([&] { return b.Agent(a) == c.node.identity.address; }, 3000)) << "B answers through C too";
  {
    std::lock_guard<std::mutex> lock(c.net->mutex);
    EXPECT_EQ(c.net->proxyServed.count(a.node.identity.address), 1u);
    EXPECT_EQ(c.net->proxyPeersAccepted, 1);
  }
  const uint64_t forwarded = [&] {
    std::lock_guard<std::mutex> lock(c.net->mutex);
    return c.net->relayForwarded;
  }();
  a.SendFrames(b, 20);
  b.SendFrames(a, 20);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(c.net->mutex);
        return c.net->relayForwarded >= forwarded + 40 * (200 + 40 + 24);
      },
      3000))
      << "frames of both directions went through C";
  EXPECT_TRUE(LogCapture::Has("接受 " + a.address() + " 的代理请求 → " + b.address() + "（并发 1/2）"));
  EXPECT_TRUE(PingOverlay(b, a, 5)) << "the adapters' traffic crosses C";

  // The direct path returns: the direct probes of the relayed session find it, and both sides leave the agent.
  RestorePath(a, b);
  EXPECT_TRUE(WaitFor([&] { return !a.Relayed(b) && !b.Relayed(a); }, 15000)) << LabLog();
  EXPECT_TRUE(LogCapture::Has("直连双向确认"));
  EXPECT_EQ(a.State(b), 2);
  EXPECT_EQ(a.Agent(b), qm::NodeAddress());
  EXPECT_TRUE(PingOverlay(a, b, 3));
}

TEST_F(RelayE2eTest, MembersBehindPortRestrictedNatsMeetByCoordinatedPunching) {
  // A relay far away: once punched, the direct path is clearly the faster one.
  relay1_.SetForwardDelayMs(60);
  OfferRelays(10, 50);
  LabMember& a = AddMemberBehindNat("a", "10.77.0.21", 81);
  LabMember& b = AddMemberBehindNat("b", "10.77.0.22", 82);
  Join(a);
  Join(b);
  // Each learns the other's public endpoint (the relay's observation, reported through the heartbeats).
  auto hasPublic = [](LabMember& m, const LabMember& other, const std::string& routerIp) {
    return m.With(other, [&](qm::PeerSession* s) {
      if (!s) return false;
      for (const qm::Endpoint& e : s->candidates) {
        if (e.ToString().rfind(routerIp + ":", 0) == 0) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(WaitFor([&] { return hasPublic(a, b, "10.77.0.22") && hasPublic(b, a, "10.77.0.21"); }, 20000));

  // The NATs drop the first direct attempts; the relay carries the link, and the punch through it opens the path.
  ASSERT_GE(LinkUp(a, b, 15000), 0) << "no session through the relay\n" << LabLog();
  EXPECT_TRUE(a.Relayed(b));
  ASSERT_TRUE(WaitFor([&] { return !a.Relayed(b); }, 30000)) << "the punched direct path was not taken\n" << LabLog();
  EXPECT_TRUE(LogCapture::Has("协调打洞"));
  EXPECT_TRUE(LogCapture::Has("（10.77.0.22:"));
  EXPECT_TRUE(LogCapture::Has("，退出中继")) << "the direct path is confirmed both ways";
  const qm::Endpoint confirmed = a.With(b, [](qm::PeerSession* s) { return s->confirmedEndpoint; });
  EXPECT_EQ(confirmed.ToString().rfind("10.77.0.22:", 0), 0u) << "through B's router, not its private address";
  const uint64_t relayed = relay1_.counters().envelopesForwarded;
  EXPECT_TRUE(PingOverlay(a, b, 5));
  EXPECT_LT(relay1_.counters().envelopesForwarded, relayed + 10) << "the pings went direct";
}

}  // namespace
}  // namespace qmtest
