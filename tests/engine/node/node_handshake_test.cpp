// A running node joined through the test controller, met on real UDP by a scripted member: every handshake
// refusal, the accepted handshake and its answer, sealed probes and the replay window on the wire, key pinning,
// members that are not allowed, the ping, and sending counters across restarts and shared networks.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/engine/node/node_test_support.h"
#include "tests/support/controller/test_controller.h"

namespace qmtest {
namespace {

[[maybe_unused]] const bool kIsolated = RequireIsolation();

using qm::PacketType;

constexpr const char* kNet = "0123456789abcdef";
constexpr const char* kNet2 = "fedcba9876543210";

class NodeHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    TestController::Options options;
    options.echoPublicEndpoint = false;
    ASSERT_TRUE(controller_.Start(options, &error)) << error;
    AddNetwork(kNet, 1);
    ASSERT_TRUE(StartNode(node_, error)) << error;
  }
  void TearDown() override {
    node_.Stop();
    controller_.Stop();
  }
  void AddNetwork(const std::string& id, int index, bool allowed = true) {
    TestNetwork n;
    n.id = id;
    n.name = "lab-" + std::to_string(index);
    n.index = index;
    controller_.SetNetwork(n);
    TestMember m;
    m.address = peer_.identity.addressText;
    m.ip = "10.147.20.50";
    m.name = "scripted";
    m.platform = "linux";
    m.endpoints = {peer_.EndpointText()};
    m.allowed = allowed;
    controller_.SetMember(id, m);
  }
  bool StartNode(qm::Node& node, std::string& error) {
    if (!node.Init(dir_.path(), error)) return false;
    node.natPmpAllowed = false;
    node.SetControllerUrl(controller_.Url());
    return node.Start(0);
  }
  qm::JsonValue PeerStatus(qm::Network& net) {
    const qm::JsonValue members = net.StatusJson().Get("members");
    for (size_t i = 0; i < members.Size(); ++i) {
      if (members.At(i).GetString("address") == peer_.identity.addressText) return members.At(i);
    }
    return qm::JsonValue();
  }
  // The scripted member's handshake with the node, answered and turned into keys.
  bool Establish(qm::Node& node, uint16_t index) {
    ScriptedPeer::HandshakeOptions o;
    o.payloadIndex = index;
    peer_.SendTo(peer_.Handshake(index, node.identity.address, o), node.UdpPort());
    std::vector<uint8_t> reply;
    qm::ParsedPacket parsed;
    if (!peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed)) return false;
    return peer_.InstallKeys(node.identity.publicKey, node.identity.address);
  }
  // A sealed probe from the scripted member; the node's reply counter, 0 when none came.
  uint32_t ProbeAndCounter(qm::Node& node, uint16_t index, uint32_t counter) {
    uint8_t stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> probe;
    qm::SealPacket(probe, PacketType::Probe, index, peer_.identity.address, node.identity.address, counter,
                   peer_.sendKey, stamp, sizeof stamp);
    peer_.SendTo(probe, node.UdpPort());
    std::vector<uint8_t> reply, plain;
    qm::ParsedPacket parsed;
    if (!peer_.ReceiveType(PacketType::ProbeReply, 1500, reply, parsed)) return 0;
    if (!qm::OpenPacket(peer_.receiveKey, parsed, plain) || plain != std::vector<uint8_t>(stamp, stamp + 8)) return 0;
    return parsed.header.counter;
  }

  LogCapture log_;
  TempDir dir_;
  TestController controller_;
  ScriptedPeer peer_;
  qm::Node node_;
};

TEST_F(NodeHandshakeTest, EveryRefusalChangesNothingAndTheValidHandshakeIsAnswered) {
  std::string error;
  auto net = node_.Join(kNet, "alpha", error);
  ASSERT_TRUE(net) << error;
  ASSERT_EQ(PeerStatus(*net).GetInt("state", -1), 0);
  // Later heartbeats carry no network status, so the state that the handshake sets stays to be seen.
  ASSERT_TRUE(controller_.SetMemberStatus(kNet, node_.identity.addressText, ""));
  ScriptedPeer stranger;
  struct Case {
    const char* what;
    const ScriptedPeer* from;
    ScriptedPeer::HandshakeOptions options;
    uint16_t headerIndex;
    const char* logLine;  // "" = dropped without a line
  };
  auto opts = [](auto change) {
    ScriptedPeer::HandshakeOptions o;
    change(o);
    return o;
  };
  const std::string peerAddress = peer_.identity.addressText;
  const Case cases[] = {
      {"unlisted sender", &stranger, {}, 1, "不在控制器成员表内"},
      {"payload of 161 bytes", &peer_, opts([](auto& o) { o.payloadLength = 161; }), 1, ""},
      {"payload of 163 bytes", &peer_, opts([](auto& o) { o.payloadLength = 163; }), 1, ""},
      {"another network number in the header", &peer_, {}, 2, ""},
      {"wrong network number in the payload", &peer_, opts([](auto& o) { o.payloadIndex = 7; }), 1,
       "网络序号不一致（对端 7，本机 1）"},
      {"timestamp 120001 ms behind", &peer_, opts([](auto& o) { o.clockOffsetMs = -120001; }), 1,
       "握手时间戳偏差过大"},
      {"broken signature", &peer_, opts([](auto& o) { o.breakSignature = true; }), 1, "握手签名校验失败"},
      {"key not matching the address", &peer_, opts([&](auto& o) { o.signer = &stranger; }), 1,
       "握手签名校验失败"},
  };
  for (const Case& c : cases) {
    const size_t before = c.logLine[0] ? log_.Count(c.logLine) : 0;
    const size_t dropLines = log_.Count("握手被丢弃") + log_.Count("握手签名") + log_.Count("握手时间戳");
    c.from->SendTo(c.from->Handshake(c.headerIndex, node_.identity.address, c.options), node_.UdpPort());
    if (c.logLine[0]) {
      EXPECT_TRUE(WaitUntil([&] { return log_.Count(c.logLine) > before; }, 1000)) << c.what;
    }
    EXPECT_TRUE(c.from->Receive(200).empty()) << c.what << ": nothing is ever answered";
    if (!c.logLine[0]) {
      EXPECT_EQ(log_.Count("握手被丢弃") + log_.Count("握手签名") + log_.Count("握手时间戳"), dropLines) << c.what;
    }
    EXPECT_EQ(PeerStatus(*net).GetInt("state", -1), 0) << c.what;
    EXPECT_EQ(net->DiagnosticsJson().GetInt("peers"), 1) << c.what << ": no record for anyone unlisted";
  }
  // At the edge of the clock window, with bytes after the declared payload: accepted and answered.
  ScriptedPeer::HandshakeOptions edge;
  edge.clockOffsetMs = 119900;
  edge.trailingBytes = 10;
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, edge), node_.UdpPort());
  std::vector<uint8_t> reply;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  ASSERT_EQ(parsed.payloadLength, 162u);
  // The answer is the node's own signed handshake.
  std::vector<uint8_t> theirKey(parsed.payload, parsed.payload + 72), transcript;
  EXPECT_EQ(theirKey, node_.identity.publicKey);
  uint64_t ts = 0;
  for (int i = 7; i >= 0; --i) ts = (ts << 8) | parsed.payload[74 + i];
  qm::BuildHandshakeTranscript(theirKey, 1, ts, parsed.payload + 82, node_.identity.address, transcript);
  EXPECT_TRUE(qm::EcdsaVerify(theirKey, transcript.data(), transcript.size(), parsed.payload + 98, 64));
  EXPECT_TRUE(WaitUntil([&] { return PeerStatus(*net).GetInt("state") == 2; }, 1000));
  EXPECT_EQ(net->StatusJson().GetString("status"), "online");
  EXPECT_TRUE(log_.Count("与 " + peerAddress + " 建立加密直连（127.0.0.1:" + std::to_string(peer_.port) + "）"));
  ASSERT_TRUE(peer_.InstallKeys(node_.identity.publicKey, node_.identity.address));
  const uint32_t first = ProbeAndCounter(node_, 1, 1);
  ASSERT_NE(first, 0u);
  // A second handshake with the same key is answered and restarts no counter (the first one logged the reset of
  // the counters that the record was created with).
  const size_t resets = log_.Count("换钥重置帧计数器");
  EXPECT_EQ(resets, 1u);
  // (The member's clock still runs ahead as before: a handshake older than one accepted would be a replay.)
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, edge), node_.UdpPort());
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  // The counter goes on above the first reply's (the node's own probes may take values in between).
  const uint32_t second = ProbeAndCounter(node_, 1, 2);
  EXPECT_GT(second, first);
  EXPECT_LT(second, first + 100);
  EXPECT_EQ(log_.Count("换钥重置帧计数器"), resets);
  // The same sealed probe again is a replay: dropped, not answered.
  EXPECT_EQ(ProbeAndCounter(node_, 1, 2), 0u);
  EXPECT_TRUE(log_.WaitFor("重复/过期帧被重放窗口丢弃", 1000));
  // The node probes on its own (every 2 s while the link carries activity) and measures the round trip from the
  // scripted member's echo.
  std::vector<uint8_t> probe, plain;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::Probe, 3000, probe, parsed));
  ASSERT_TRUE(qm::OpenPacket(peer_.receiveKey, parsed, plain));
  ASSERT_EQ(plain.size(), 8u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::vector<uint8_t> echo;
  qm::SealPacket(echo, PacketType::ProbeReply, 1, peer_.identity.address, node_.identity.address, 3, peer_.sendKey,
                 plain.data(), plain.size());
  peer_.SendTo(echo, node_.UdpPort());
  EXPECT_TRUE(WaitUntil([&] { return PeerStatus(*net).GetInt("rtt") >= 30; }, 1000))
      << net->StatusJson().Dump();
  // A fresh sealed packet straight from the member's endpoint confirms that endpoint.
  const qm::JsonValue status = PeerStatus(*net);
  EXPECT_TRUE(status.GetBool("verified"));
  EXPECT_TRUE(status.GetBool("direct"));
  EXPECT_EQ(status.GetString("endpoint"), peer_.EndpointText());
}

TEST_F(NodeHandshakeTest, OnlyAFreshHandshakeLetsACounterRestartThrough) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  // The member's handshake and its first sealed packets, as a capture on the path would hold them.
  ScriptedPeer::HandshakeOptions o;
  const std::vector<uint8_t> capturedHandshake = peer_.Handshake(1, node_.identity.address, o);
  peer_.SendTo(capturedHandshake, node_.UdpPort());
  std::vector<uint8_t> reply;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  ASSERT_TRUE(peer_.InstallKeys(node_.identity.publicKey, node_.identity.address));
  auto seal = [&](const ScriptedPeer& from, uint32_t counter) {
    uint8_t stamp[8] = {};
    std::vector<uint8_t> probe;
    qm::SealPacket(probe, PacketType::Probe, 1, from.identity.address, node_.identity.address, counter,
                   from.sendKey, stamp, sizeof stamp);
    return probe;
  };
  auto answered = [&](const ScriptedPeer& from, const std::vector<uint8_t>& datagram) {
    from.SendTo(datagram, node_.UdpPort());
    std::vector<uint8_t> r;
    qm::ParsedPacket rp;
    return from.ReceiveType(PacketType::ProbeReply, 300, r, rp);
  };
  // The member's counters run ahead of its wall clock (each restart with its baseline moves them up).
  const uint32_t base = static_cast<uint32_t>(qm::WallClockMs31()) + 50000000u;
  std::vector<std::vector<uint8_t>> captured;
  for (uint32_t c = base + 100; c < base + 106; ++c) {
    captured.push_back(seal(peer_, c));
    ASSERT_TRUE(answered(peer_, captured.back())) << c;
  }
  ASSERT_TRUE(answered(peer_, seal(peer_, base + 5000)));

  // The capture replayed: the old handshake first, then the old packets, again and again. Nothing gets through and
  // nothing resynchronises, also after a later handshake of the same record.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      peer_.SendTo(peer_.Handshake(1, node_.identity.address, o), node_.UdpPort());
      ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
    } else {
      peer_.SendTo(capturedHandshake, node_.UdpPort());
    }
    for (const auto& d : captured) EXPECT_FALSE(answered(peer_, d)) << "round " << round;
  }
  EXPECT_EQ(log_.Count("接收窗口重同步"), 0u) << log_.All();

  // A real restart that lost its baseline: a new record (new session bytes), on a new port, its counter started at
  // its wall clock's low 31 bits, far below the window. After its handshake the fourth packet restarts the window;
  // the path stays where the verified traffic came from.
  ScriptedPeer restarted;
  restarted.identity = peer_.identity;
  std::memcpy(restarted.sendKey, peer_.sendKey, 32);
  std::memcpy(restarted.receiveKey, peer_.receiveKey, 32);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  restarted.SendTo(restarted.Handshake(1, node_.identity.address, o), node_.UdpPort());
  ASSERT_TRUE(restarted.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  const std::string endpointBefore = PeerStatus(*net).GetString("endpoint");
  const uint32_t r = static_cast<uint32_t>(qm::WallClockMs31());
  EXPECT_FALSE(answered(restarted, seal(restarted, r)));
  EXPECT_FALSE(answered(restarted, seal(restarted, r + 1)));
  EXPECT_FALSE(answered(restarted, seal(restarted, r + 2)));
  EXPECT_TRUE(answered(restarted, seal(restarted, r + 3)));
  EXPECT_TRUE(log_.Count("对端序号基线回退（疑似对端重启），接收窗口重同步 rx→" + std::to_string(r + 3) + "（第 1 次）"));
  EXPECT_EQ(PeerStatus(*net).GetString("endpoint"), endpointBefore);
  EXPECT_TRUE(answered(restarted, seal(restarted, r + 4)));
  // The old capture lies above the new counter but belongs to the stream before the restart, and one restart allows
  // one resynchronisation only. (Replies to the restarted member may also have gone to its old endpoint: those are
  // read first.)
  while (!peer_.Receive(100).empty()) {
  }
  for (const auto& d : captured) EXPECT_FALSE(answered(peer_, d));
  for (uint32_t c = 10; c < 16; ++c) EXPECT_FALSE(answered(restarted, seal(restarted, c))) << c;
  EXPECT_EQ(log_.Count("接收窗口重同步"), 1u);
}

// The member's handshake to another node X, its destination rewritten to this node, verifies here too (the signed
// transcript names no recipient) and comes from a record this node never saw. It must not reopen the window for
// captured traffic of the member: neither for old counters far below nor for ones near its signed time.
TEST_F(NodeHandshakeTest, AHandshakeReaddressedFromAnotherNodeReopensNoCapture) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  ScriptedPeer::HandshakeOptions o;
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, o), node_.UdpPort());
  std::vector<uint8_t> reply;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  ASSERT_TRUE(peer_.InstallKeys(node_.identity.publicKey, node_.identity.address));
  auto seal = [&](uint32_t counter) {
    uint8_t stamp[8] = {};
    std::vector<uint8_t> probe;
    qm::SealPacket(probe, PacketType::Probe, 1, peer_.identity.address, node_.identity.address, counter,
                   peer_.sendKey, stamp, sizeof stamp);
    return probe;
  };
  auto answered = [&](const std::vector<uint8_t>& datagram) {
    peer_.SendTo(datagram, node_.UdpPort());
    std::vector<uint8_t> r;
    qm::ParsedPacket rp;
    return peer_.ReceiveType(PacketType::ProbeReply, 300, r, rp);
  };
  // Captured on the path: counters 100-107 and 5000, then a stretch just above the member's wall clock.
  const uint32_t wall = static_cast<uint32_t>(qm::WallClockMs31());
  std::vector<uint32_t> counters;
  for (uint32_t c = 100; c < 108; ++c) counters.push_back(c);
  counters.push_back(5000);
  for (uint32_t c = wall + 1000; c < wall + 1008; ++c) counters.push_back(c);
  counters.push_back(wall + 6000);
  std::vector<std::vector<uint8_t>> captured;
  for (uint32_t c : counters) {
    captured.push_back(seal(c));
    ASSERT_TRUE(answered(captured.back())) << c;
  }
  for (const auto& d : captured) ASSERT_FALSE(answered(d)) << "a replay before any handshake";

  // The member's record for X has session bytes of its own; its handshake there, re-addressed to this node.
  ScriptedPeer toX;
  toX.identity = peer_.identity;
  ScriptedPeer x;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint8_t> readdressed = toX.Handshake(1, x.identity.address, o);
  std::memcpy(readdressed.data() + 11, node_.identity.address.bytes, 5);
  peer_.SendTo(readdressed, node_.UdpPort());
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed)) << "it verifies";
  // Each capture sent twice in a row, the old ones first, as fast as they are answered.
  size_t delivered = 0, deliveredOld = 0;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < captured.size(); ++i) {
      const bool got = answered(captured[i]);
      delivered += got;
      deliveredOld += got && i < 8;
    }
  }
  EXPECT_EQ(deliveredOld, 0u) << "of the 8 captured packets 100-107";
  EXPECT_EQ(delivered, 0u) << "of " << captured.size() << " captured packets, twice";
  EXPECT_EQ(log_.Count("接收窗口重同步"), 0u) << log_.All();
  // The member's own traffic goes on above the highest.
  EXPECT_TRUE(answered(seal(wall + 6001)));
}

// The newest accepted handshake, sent again byte for byte from another endpoint (a copy taken on the path): it
// authenticates nothing new, so it is not answered and changes no path, candidate, LAN flag or timer.
TEST_F(NodeHandshakeTest, AnExactCopyOfTheNewestHandshakeTeachesNothing) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  const std::vector<uint8_t> handshake = peer_.Handshake(1, node_.identity.address, {});
  peer_.SendTo(handshake, node_.UdpPort());
  std::vector<uint8_t> reply;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  struct Seen {
    std::vector<std::string> candidates;
    std::vector<std::string> endpointsSeen;
    bool sameLan = false, relayed = false;
    uint64_t lastRxMs = 0, lastHandshakeMs = 0, lastVerifiedHandshakeMs = 0, linkStartMs = 0, lastActivityMs = 0;
    int32_t state = -1;
    bool operator==(const Seen& o) const {
      return candidates == o.candidates && endpointsSeen == o.endpointsSeen && sameLan == o.sameLan &&
             relayed == o.relayed && lastRxMs == o.lastRxMs && lastHandshakeMs == o.lastHandshakeMs &&
             lastVerifiedHandshakeMs == o.lastVerifiedHandshakeMs && linkStartMs == o.linkStartMs &&
             lastActivityMs == o.lastActivityMs && state == o.state;
    }
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(net->mutex);
    Seen out;
    const qm::PeerSession* s = net->FindSession(peer_.identity.address);
    if (!s) return out;
    for (const qm::Endpoint& e : s->candidates) out.candidates.push_back(e.ToString());
    for (const auto& [text, ms] : s->endpointSeenMs) out.endpointsSeen.push_back(text);
    out.sameLan = s->sameLan;
    out.relayed = s->relayed;
    out.lastRxMs = s->lastRxMs;
    out.lastHandshakeMs = s->lastHandshakeMs;
    out.lastVerifiedHandshakeMs = s->lastVerifiedHandshakeMs;
    out.linkStartMs = s->linkStartMs;
    out.lastActivityMs = s->lastActivityMs;
    out.state = s->state;
    return out;
  };
  {
    // Loopback counts as this machine's LAN from here on, so a copy that taught a path would also set the flag.
    std::lock_guard<std::mutex> lock(net->mutex);
    qm::PeerSession* s = net->FindSession(peer_.identity.address);
    ASSERT_NE(s, nullptr);
    s->sameLan = false;
    net->lanTables.Fill({qm::LanIpv4Subnet{0x7F000000u, 0xFF000000u}}, {});
  }
  const Seen before = seen();
  ASSERT_EQ(before.state, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ScriptedPeer elsewhere;
  for (int i = 0; i < 3; ++i) elsewhere.SendTo(handshake, node_.UdpPort());
  EXPECT_FALSE(elsewhere.ReceiveType(PacketType::HandshakeReply, 500, reply, parsed)) << "a copy is not answered";
  const Seen after = seen();
  EXPECT_TRUE(after == before) << "candidates " << after.candidates.size() << " (were " << before.candidates.size()
                               << "), sameLan " << after.sameLan << ", lastRxMs moved by "
                               << after.lastRxMs - before.lastRxMs;
  for (const std::string& c : after.candidates) EXPECT_NE(c, elsewhere.EndpointText());
  // The member's own next handshake (a newer timestamp) is taken and answered as before.
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, {}), node_.UdpPort());
  EXPECT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  EXPECT_GT(seen().lastRxMs, before.lastRxMs);
}

TEST_F(NodeHandshakeTest, BadSealedPacketsCountOnlyFromAPathThatCarriedAuthenticatedTraffic) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  ASSERT_TRUE(Establish(node_, 1));
  ASSERT_NE(ProbeAndCounter(node_, 1, 10), 0u);
  // Garbage under the member's address: a sealed probe under a key that is not the link's.
  uint8_t wrongKey[32] = {7};
  auto garbage = [&](uint32_t counter) {
    std::vector<uint8_t> d;
    uint8_t stamp[8] = {};
    qm::SealPacket(d, PacketType::Probe, 1, peer_.identity.address, node_.identity.address, counter, wrongKey, stamp,
                   sizeof stamp);
    return d;
  };
  auto state = [&] { return PeerStatus(*net).GetInt("state", -1); };
  // From an endpoint that never carried an authenticated packet: two rounds of three change nothing, and the next
  // good packet on the wire is answered.
  ScriptedPeer stranger;
  uint32_t counter = 20;
  for (int i = 0; i < 6; ++i) stranger.SendTo(garbage(counter++), node_.UdpPort());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(log_.Count("判定密钥失配"), 0u);
  EXPECT_TRUE(log_.Count("来自未验证端点"));
  EXPECT_NE(ProbeAndCounter(node_, 1, counter++), 0u) << "the link stands";
  // From the member's own endpoint three in a row mean a key mismatch: back to idle until the next handshake.
  for (int i = 0; i < 3; ++i) peer_.SendTo(garbage(counter++), node_.UdpPort());
  EXPECT_TRUE(WaitUntil([&] { return state() == 0; }, 1000));
  EXPECT_TRUE(log_.Count("连续 3 帧解密失败"));
  EXPECT_EQ(ProbeAndCounter(node_, 1, counter++), 0u) << "no link: the probe is not answered";
  EXPECT_TRUE(Establish(node_, 1)) << "the member's next handshake is answered: no back-off";
  EXPECT_NE(ProbeAndCounter(node_, 1, counter++), 0u);
}

TEST_F(NodeHandshakeTest, AnotherKeyForAPinnedAddressIsRefused) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  ScriptedPeer other;
  {
    std::lock_guard<std::mutex> lock(net->mutex);
    qm::PeerSession* s = net->FindSession(peer_.identity.address);
    ASSERT_NE(s, nullptr);
    s->peerPublicKey = other.identity.publicKey;  // the record already holds a key for this address
  }
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, {}), node_.UdpPort());
  EXPECT_TRUE(log_.WaitFor("公钥与会话已锁定的公钥不同", 1000));
  EXPECT_TRUE(peer_.Receive(200).empty());
  EXPECT_EQ(PeerStatus(*net).GetInt("state", -1), 0);
}

TEST_F(NodeHandshakeTest, AMemberThatIsNotAllowedGetsNoLinkEitherWay) {
  AddNetwork(kNet, 1, false);
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, {}), node_.UdpPort());
  EXPECT_TRUE(log_.WaitFor("已被控制器禁止接入", 1000));
  EXPECT_EQ(net->Ping(peer_.identity.addressText), -3);
  EXPECT_TRUE(peer_.Receive(0).empty()) << "no handshake was sent towards it";
  EXPECT_EQ(PeerStatus(*net).GetInt("state", -1), 0);
}

TEST_F(NodeHandshakeTest, PingAfterAnIdleCloseAnswersWithARoundTrip) {
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  EXPECT_EQ(net->Ping("012345678"), -1);
  ASSERT_TRUE(Establish(node_, 1));
  std::vector<uint8_t> close;
  qm::SealPacket(close, PacketType::IdleClose, 1, peer_.identity.address, node_.identity.address, 1, peer_.sendKey,
                 nullptr, 0);
  peer_.SendTo(close, node_.UdpPort());
  ASSERT_TRUE(log_.WaitFor("空闲关闭会话", 1000));
  ASSERT_EQ(PeerStatus(*net).GetInt("state"), 0);
  // The ping opens the link again; the scripted member answers the node's handshake.
  auto ping = std::async(std::launch::async, [&] { return net->Ping(peer_.identity.addressText); });
  std::vector<uint8_t> init;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeInit, 2000, init, parsed));
  ScriptedPeer::HandshakeOptions reply;
  reply.type = PacketType::HandshakeReply;
  peer_.SendTo(peer_.Handshake(1, node_.identity.address, reply), node_.UdpPort());
  const int rtt = ping.get();
  EXPECT_GE(rtt, 0) << "a live session never answers with the bad-argument code";
  EXPECT_TRUE(log_.Count("复用既有密钥"));
}

TEST_F(NodeHandshakeTest, CountersStayUniqueAcrossSharedNetworksAndARestart) {
  AddNetwork(kNet2, 2);
  std::string error;
  ASSERT_TRUE(node_.Join(kNet, "", error)) << error;
  ASSERT_TRUE(node_.Join(kNet2, "", error)) << error;
  ASSERT_TRUE(Establish(node_, 1));
  ASSERT_TRUE(Establish(node_, 2));
  std::set<uint32_t> seen;
  uint32_t sent = 1;
  for (int i = 0; i < 20; ++i) {
    const uint16_t index = static_cast<uint16_t>(1 + i % 2);
    const uint32_t c = ProbeAndCounter(node_, index, sent++);
    ASSERT_NE(c, 0u) << "probe " << i;
    EXPECT_TRUE(seen.insert(c).second) << "counter " << c << " sealed twice under one key pair";
  }
  const uint32_t highest = *seen.rbegin();
  node_.Stop();
  // The same data directory in a fresh node: the stored baselines carry the counters over.
  qm::Node restarted;
  ASSERT_TRUE(StartNode(restarted, error)) << error;
  ASSERT_TRUE(restarted.Join(kNet2, "", error)) << error;
  ASSERT_TRUE(Establish(restarted, 2));
  const uint32_t after = ProbeAndCounter(restarted, 2, sent++);
  ASSERT_NE(after, 0u);
  EXPECT_GT(after, highest);
  restarted.Stop();
}

}  // namespace
}  // namespace qmtest
