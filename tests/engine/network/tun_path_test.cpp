// The TUN path of a running node without an adapter: frames handed to the network are filtered, held while the
// link opens, or sealed and sent to the member's endpoint, which a UDP socket on loopback receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/ethernet_frame.h"
#include "engine/adapter/frame_offload.h"
#include "engine/base/engine_log.h"
#include "engine/base/clock.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/common/loopback_node_test.h"

namespace qm {
namespace {

using qmtest::CaptureLog;
using qmtest::LogCount;

// An Ethernet frame with both MAC addresses left zero and the type in network byte order at bytes
// 12 and 13: 0x86DD is written as 0x86, 0xDD. The payload follows at byte 14.
std::vector<uint8_t> Frame(uint16_t etherType, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(14 + payload.size(), 0);
  f[12] = static_cast<uint8_t>(etherType >> 8);
  f[13] = static_cast<uint8_t>(etherType);
  std::copy(payload.begin(), payload.end(), f.begin() + 14);
  return f;
}

// A 20-byte IPv4 header without options and with the checksum left 0, followed by zeros up to
// `total`, which must be at least 20 because the addresses fill bytes 12 to 19. Ports are written
// from 24 bytes on, whatever the protocol. `fragmentField` is the raw 16-bit field: three flag
// bits, then the offset in units of 8 bytes.
std::vector<uint8_t> Ipv4(uint8_t protocol, uint32_t src, uint32_t dst, size_t total, uint16_t dport = 0,
                          uint16_t fragmentField = 0) {
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = static_cast<uint8_t>(fragmentField >> 8);
  p[7] = static_cast<uint8_t>(fragmentField);
  p[8] = 64;
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  if (total >= 24) {
    p[20] = 0x30;
    p[21] = 0x39;  // source port 12345
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
  }
  if (protocol == 1 && total >= 21) p[20] = 8;  // echo request
  return p;
}

constexpr uint32_t kOwnIp = 0x0A931405u;     // 10.147.20.5
constexpr uint32_t kMemberIp = 0x0A931409u;  // 10.147.20.9

class TunPathTest : public qmtest::LoopbackNodeTest {
 protected:
  void SetUp() override {
    SetLogSink(CaptureLog, nullptr);
    StartNodeAndPeer("/tmp/qm-tunpath-XXXXXX");
    // A failed ASSERT leaves just the function it stands in, so the helper returns here even after
    // a failure and the set-up has to stop itself.
    if (HasFatalFailure()) return;

    NetworkConfig config;
    config.id = "8056c2e21c000001";
    config.name = "unit";
    config.ip = "10.147.20.5";
    net_ = std::make_unique<Network>(&node_, config);
    ASSERT_TRUE(net_->Start());
    std::lock_guard<std::mutex> lock(net_->mutex);
    net_->overlayNet = 0x0A931400u;
    net_->overlayMask = 0xFFFFFF00u;
    member_.bytes[0] = 0x42;
    member_.bytes[4] = 0x09;
    PeerSession& s = net_->GetOrCreateSession(member_);
    s.ip = "10.147.20.9";
    s.listed = true;
    s.online = true;
    s.candidates = {peerEndpoint_};
    s.overlayIp = kMemberIp;
    net_->ipToAddress[kMemberIp] = member_;
  }

  // The base class tears down first, while the sink still takes its lines; clearing the log last
  // keeps them out of the exact counts of the next test.
  void TearDown() override {
    LoopbackNodeTest::TearDown();
    SetLogSink(nullptr, nullptr);
    qmtest::ClearLog();
  }

  // The next datagram the member's endpoint received, empty after timeoutMs.
  std::vector<uint8_t> Received(int timeoutMs = 1000) {
    pollfd p{peer_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  // Puts the session into state 2 without a handshake. Key and cipher are set together because the
  // cipher is made from the key; tests use the same 0x5A bytes again to open what was sent. The
  // receive side stays unset, so a test that feeds packets in sets it itself. It locks the mutex,
  // so the caller must not hold it.
  void Establish() {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    s->state = 2;
    std::memset(s->sendKey, 0x5A, sizeof s->sendKey);
    s->sendCipher.Set(s->sendKey);
  }

  void Send(const std::vector<uint8_t>& frame) { net_->OnTunFrame(frame.data(), frame.size()); }

  uint64_t Dropped() {
    std::lock_guard<std::mutex> lock(net_->mutex);
    return net_->dropped;
  }

};

TEST_F(TunPathTest, FramesThatAreNotIpv4) {
  std::vector<uint8_t> short13(13, 0);
  Send(short13);
  Send(Frame(0x86DD, std::vector<uint8_t>(60, 0)));
  EXPECT_EQ(LogCount("TUN 读入非 IPv4 以太帧（类型 0x86DD，74 字节"), 1u);
  // Malformed IPv4 goes silently.
  Send(Frame(0x0800, std::vector<uint8_t>(19, 0x45)));
  EXPECT_EQ(Dropped(), 0u);
  EXPECT_TRUE(Received(100).empty());
}

TEST_F(TunPathTest, FiltersDropBeforeAnythingIsSent) {
  Establish();
  net_->SetPermission(true, false, 64, "53\n");
  // Port 53 is blocked by the call above. In the fragment case 0x2000 | 3 means that more
  // fragments follow and that the offset is 3 × 8 = 24 bytes, so bytes 20 to 23 are payload: a
  // filter that read them as ports would drop the packet for a 53 that is no port.
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool dropped;
    // nullptr leaves the log unchecked; it does not claim that nothing is logged.
    const char* log;
  } cases[] = {
      {"UDP to a blocked port", Ipv4(17, kOwnIp, kMemberIp, 40, 53), true, "TUN→ 10.147.20.9:53 被权限策略拒绝，丢弃"},
      {"TCP to a blocked port", Ipv4(6, kOwnIp, kMemberIp, 40, 53), true, nullptr},
      {"a later fragment whose payload reads like port 53", Ipv4(17, kOwnIp, kMemberIp, 40, 53, 0x2000 | 3), false,
       nullptr},
      {"destination port 0", Ipv4(17, kOwnIp, kMemberIp, 40, 0), false, nullptr},
      {"multicast", Ipv4(17, kOwnIp, 0xE00000FBu, 40, 5353), true, nullptr},
      {"other overlay software", Ipv4(17, kOwnIp, kMemberIp, 40, 9993), true,
       "TUN→ 不承载其它 overlay 帧 UDP 12345→9993"},
  };
  for (const auto& c : cases) {
    const uint64_t before = Dropped();
    Send(Frame(0x0800, c.packet));
    EXPECT_EQ(Dropped() - before, c.dropped ? 1u : 0u) << c.what;
    // A packet that should arrive may take up to 1 s; for a dropped one 50 ms of silence is
    // enough, which keeps the run short. Reading it also empties the socket for the next case.
    EXPECT_EQ(Received(c.dropped ? 50 : 1000).empty(), c.dropped) << c.what;
    if (c.log) {
      EXPECT_GE(LogCount(c.log), 1u) << c.what;
    }
  }
}

TEST_F(TunPathTest, ReceivedPacketsFromAnotherOverlayAddressOrForOtherOverlaysAreDropped) {
  // Another member, so that its address is taken; the member's earlier address was 10.147.20.8.
  NodeAddress other;
  other.bytes[0] = 0x43;
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession& o = net_->GetOrCreateSession(other);
    o.ip = "10.147.20.7";
    o.overlayIp = 0x0A931407u;
    net_->ipToAddress[0x0A931407u] = other;
    net_->ipToAddress[0x0A931408u] = member_;  // a stale entry of the member's earlier address
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    const char* dropLine;  // nullptr = not dropped by these checks
  } cases[] = {
      {"from its own address", Ipv4(17, kMemberIp, kOwnIp, 40, 80), nullptr},
      {"from another member's address", Ipv4(17, 0x0A931407u, kOwnIp, 40, 80), "丢弃伪造源地址的隧道帧"},
      {"from its earlier address", Ipv4(17, 0x0A931408u, kOwnIp, 40, 80), "丢弃伪造源地址的隧道帧"},
      {"from an unused overlay address", Ipv4(17, 0x0A931464u, kOwnIp, 40, 80), "丢弃伪造源地址的隧道帧"},
      {"from outside the overlay (a routed network)", Ipv4(17, 0xC0A80105u, kOwnIp, 40, 80), nullptr},
      {"to another overlay's port", Ipv4(17, kMemberIp, kOwnIp, 40, 9993), "不承载其它 overlay 帧"},
      {"to the other overlay's second port", Ipv4(17, kMemberIp, kOwnIp, 40, 59100), "不承载其它 overlay 帧"},
  };
  // The member's sealed data packets, as they arrive on the wire from its endpoint.
  uint8_t key[32];
  std::memset(key, 0x6B, sizeof key);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    s->state = 2;
    std::memcpy(s->receiveKey, key, sizeof key);
    s->receiveCipher.Set(key);
  }
  uint32_t counter = 1;
  for (const auto& c : cases) {
    const size_t spoofed = LogCount("丢弃伪造源地址的隧道帧");
    const size_t foreign = LogCount("不承载其它 overlay 帧");
    const size_t opened = LogCount("隧道→TUN 1");
    std::vector<uint8_t> sealed;
    // The counter goes up with each packet; a repeated one would be dropped by the replay window
    // before the filters were reached.
    SealPacket(sealed, PacketType::Data, 0, member_, node_.identity.address, counter++, key, c.packet.data(),
               c.packet.size());
    ParsedPacket parsed;
    ASSERT_TRUE(ParsePacket(sealed.data(), sealed.size(), parsed));
    net_->OnPacket(parsed, peerEndpoint_, NodeAddress(), false);
    // Holds for the dropped cases as well, which shows that the packet was decrypted and that the
    // drop came from the address and port checks.
    EXPECT_GT(LogCount("隧道→TUN 1"), opened)
        << c.what << ": opened and handed on";
    const size_t now = LogCount("丢弃伪造源地址的隧道帧") + LogCount("不承载其它 overlay 帧");
    if (c.dropLine) {
      EXPECT_EQ(now, spoofed + foreign + 1) << c.what;
      EXPECT_GE(LogCount(c.dropLine), 1u) << c.what;
    } else {
      EXPECT_EQ(now, spoofed + foreign) << c.what;
    }
  }
}

// Where the next data frame goes, as one table over the round-trip rules: a probe reply (or none) judged against the
// relay's round trip moves the session between the relay and the direct path, and on the direct path the frame
// goes to the confirmed or freshest endpoint, to every candidate only when none is fresh.
TEST_F(TunPathTest, PathChoiceAndFrameTargetsFollowTheRoundTripRules) {
  Establish();
  uint16_t relayPort = 0;
  const int relaySocket = qmtest::BindLoopbackUdp(relayPort);
  ASSERT_GE(relaySocket, 0);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    net_->relay.host = "127.0.0.1";
    net_->relay.port = relayPort;
    net_->relay.enabled = true;
  }
  const Endpoint a = Endpoint::FromIpv4(0x7F000001u, 41001);
  const Endpoint b = Endpoint::FromIpv4(0x7F000001u, 41002);
  const Endpoint c = Endpoint::FromIpv4(0x7F000001u, 41003);
  Endpoint v6;
  ASSERT_TRUE(ParseEndpoint("[::1]:41004", v6));
  // How the reply is faked. Straight echoes the stamp of the direct probe; InEnvelope is the same
  // reply flagged as come through the relay; OtherProbe has a stamp one off from directProbeMs;
  // Short has 7 bytes where 8 are needed; Future carries a stamp 50 ms ahead of now. None skips
  // the call.
  enum Reply { None, Straight, InEnvelope, OtherProbe, Short, Future };
  const std::vector<Endpoint> relay;  // no direct target: the frame went to the relay server
  // Leaving the relay takes a direct round trip plus margin no higher than the relay's: 80 + 40 =
  // 120 leaves, 81 + 40 = 121 stays. With the 160 ms margin of IPv6 even 0 ms loses against 120.
  // On the same LAN, or with the relay's time unknown (-1), the session leaves regardless. On the
  // direct path 200 ms against 50 counts as slow and the third in a row falls back, while 90 = 50
  // + 40 is within the margin and clears the count.
  struct Case {
    const char* what;
    bool relayed, sameLan;
    int32_t relayRtt, slowCount;
    Reply reply;
    uint64_t rtt;
    const Endpoint* from;
    bool confirmedB;
    int64_t ageA, ageB, ageC;  // ms since each was last heard from; -1 = never
    // expected
    bool relayedAfter, cooldown;
    int32_t rttAfter, relayRttAfter, slowAfter;
    const char* line;  // the path line logged, "" for none
    // A confirmed endpoint heard from 4900 ms ago is still fresh and one at 6000 ms is not, so the
    // limit lies between. Without a fresh confirmed endpoint the first fresh candidate in list
    // order is taken, not the most recent: with a at 4000 ms and b at 100 ms the frame goes to a.
    std::vector<Endpoint> targets;
  } cases[] = {
      // relayed: a direct reply to the direct probe, against relay 120 ms and a margin of 40 ms (160 for IPv6)
      {"IPv4 reply 80 ms: faster, leaves the relay", true, false, 120, 0, Straight, 80, &b, false, -1, -1, -1,
       false, false, 80, 120, 0, "，更快），退出中继", {b}},
      {"IPv4 reply 81 ms: slower, stays and cools down", true, false, 120, 0, Straight, 81, &b, false, -1, -1, -1,
       true, true, 81, 120, 0, "直连可通但更慢（81 ms，中继 120 ms）", relay},
      {"IPv6 reply 0 ms: no IPv6 round trip beats the margin", true, false, 120, 0, Straight, 0, &v6, false, -1, -1,
       -1, true, true, 0, 120, 0, "继续走中继", relay},
      {"IPv6 reply 500 ms on the same LAN: leaves", true, true, 120, 0, Straight, 500, &v6, false, -1, -1, -1, false,
       false, 500, 120, 0, "，同局域网），退出中继", {v6}},
      {"IPv6 reply, relay round trip unknown: leaves", true, false, -1, 0, Straight, 300, &v6, false, -1, -1, -1,
       false, false, 300, -1, 0, "，IPv6 直连），退出中继", {v6}},
      {"stamp in the future: rtt 0, relay unknown: leaves", true, false, -1, 0, Future, 0, &b, false, -1, -1, -1,
       false, false, 0, -1, 0, "（127.0.0.1:41002，0 ms，更快）", {b}},
      {"reply through the relay measures the relay, moves nothing", true, false, 120, 0, InEnvelope, 10, &b, false,
       -1, -1, -1, true, false, 10, 10, 0, "", relay},
      {"straight reply of another probe moves nothing", true, false, 120, 0, OtherProbe, 10, &b, false, -1, -1, -1,
       true, false, 10, 120, 0, "", relay},
      {"7-byte reply changes nothing", true, false, 120, 0, Short, 10, &b, false, -1, -1, -1, true, false, 999, 120,
       0, "", relay},
      // direct: replies far slower than the relay, three in a row, fall back to the relay
      {"third slow reply (200 ms, relay 50): back to the relay", false, false, 50, 2, Straight, 200, &b, true, -1,
       100, -1, true, true, 200, 50, 0, "直连 200 ms 远慢于中继 50 ms，回落到服务器中继", relay},
      {"second slow reply only counts", false, false, 50, 1, Straight, 200, &b, true, -1, 100, -1, false, false, 200,
       50, 2, "", {b}},
      {"reply within the margin (90 ms) resets the count", false, false, 50, 2, Straight, 90, &b, true, -1, 100, -1,
       false, false, 90, 50, 0, "", {b}},
      {"slow on the same LAN never counts", false, true, 50, 2, Straight, 500, &b, true, -1, 100, -1, false, false,
       500, 50, 0, "", {b}},
      // direct, no reply: the frame's target from what was heard lately
      {"confirmed and heard from just now", false, false, -1, 0, None, 0, nullptr, true, 100, 100, 100, false, false,
       999, -1, 0, "", {b}},
      {"confirmed, one probe period and a half ago", false, false, -1, 0, None, 0, nullptr, true, -1, 3500, -1, false,
       false, 999, -1, 0, "", {b}},
      {"confirmed, just under two probe periods and the refresh step", false, false, -1, 0, None, 0, nullptr, true,
       -1, 4900, -1, false, false, 999, -1, 0, "", {b}},
      {"confirmed but stale: the first fresh candidate", false, false, -1, 0, None, 0, nullptr, true, -1, 6000, 200,
       false, false, 999, -1, 0, "", {c}},
      {"not confirmed: the first fresh candidate", false, false, -1, 0, None, 0, nullptr, false, 4000, 100, -1, false,
       false, 999, -1, 0, "", {a}},
      {"nothing fresh: every candidate", false, false, -1, 0, None, 0, nullptr, true, 7000, 8000, -1, false, false,
       999, -1, 0, "", {a, b, c}},
      {"never heard from: every candidate", false, false, -1, 0, None, 0, nullptr, false, -1, -1, -1, false, false,
       999, -1, 0, "", {a, b, c}},
  };
  const uint8_t payload[20] = {0x45};
  for (const Case& k : cases) {
    qmtest::ClearLog();
    // Held for the whole case: OnRttReply and PrepareData are called under it, and no other thread
    // that takes it can change the session between set-up and checks.
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    s->candidates = {a, b, c};
    s->relayed = k.relayed;
    s->agent = NodeAddress();
    s->sameLan = k.sameLan;
    // A value that no reply in the table can produce; still 999 afterwards means that no round
    // trip was measured.
    s->rttMs = 999;
    s->relayRttMs = k.relayRtt;
    s->slowDirectCount = k.slowCount;
    s->relayOnlyUntilMs = 0;
    s->relayBucket.configured = false;
    s->confirmedEndpoint = b;
    s->confirmedEndpointValid = k.confirmedB;
    s->endpointSeenMs.clear();
    const uint64_t now = SteadyMs();
    const Endpoint* all[] = {&a, &b, &c};
    const int64_t ages[] = {k.ageA, k.ageB, k.ageC};
    for (int i = 0; i < 3; ++i) {
      if (ages[i] >= 0) s->endpointSeenMs[all[i]->ToString()] = now - static_cast<uint64_t>(ages[i]);
    }
    if (k.confirmedB) s->confirmedAtMs = now;
    if (k.reply != None) {
      // The stamp is worked back from the wanted round trip and the same `now` goes into the call,
      // so the measured value is exact. With a stamp 50 ms ahead, now - stamp would wrap around to
      // a huge unsigned number; the expected result is 0.
      const uint64_t stamp = k.reply == Future ? now + 50 : now - k.rtt;
      // A reply is matched to the direct probe by this stamp; one millisecond off is enough to
      // make it another probe's.
      s->directProbeMs = k.reply == OtherProbe ? stamp + 1 : stamp;
      std::vector<uint8_t> plain(k.reply == Short ? 7 : 8);
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(stamp >> (8 * i));
      net_->OnRttReply(*s, plain, *k.from, k.reply == InEnvelope, now);
    }
    EXPECT_EQ(s->relayed, k.relayedAfter) << k.what;
    EXPECT_EQ(s->relayOnlyUntilMs != 0, k.cooldown) << k.what;
    if (k.cooldown) {
      // A cool-down keeps the session on the relay for 1200000 ms, 20 minutes, from the moment of
      // the decision.
      EXPECT_EQ(s->relayOnlyUntilMs, now + 1200000) << k.what;
    }
    EXPECT_EQ(s->rttMs, k.rttAfter) << k.what;
    EXPECT_EQ(s->relayRttMs, k.relayRttAfter) << k.what;
    EXPECT_EQ(s->slowDirectCount, k.slowAfter) << k.what;
    const bool moved = s->relayed != k.relayed;
    if (moved && !s->relayed) {
      EXPECT_EQ(s->directSinceMs, now) << k.what;
    }
    if (*k.line) {
      EXPECT_EQ(qmtest::LogCount(k.line), 1u) << k.what;
    } else {
      EXPECT_EQ(qmtest::LogCount("直连"), 0u) << k.what;
    }

    s->dataTargetsMs = 0;  // worked out afresh
    Network::PreparedData out;
    const bool direct = net_->PrepareData(*s, payload, sizeof payload, out);
    EXPECT_EQ(direct, !k.relayedAfter) << k.what;
    std::vector<Endpoint> got(out.targets, out.targets + out.count);
    EXPECT_EQ(got, k.targets) << k.what;
    // A relayed frame reached the relay server as an envelope for the member.
    pollfd p{relaySocket, POLLIN, 0};
    const bool atRelay = poll(&p, 1, direct ? 0 : 1000) > 0;
    EXPECT_EQ(atRelay, k.relayedAfter) << k.what;
    if (atRelay) {
      std::vector<uint8_t> buf(65536);
      const ssize_t n = recv(relaySocket, buf.data(), buf.size(), 0);
      ParsedPacket envelope;
      ASSERT_TRUE(n > 0 && ParsePacket(buf.data(), static_cast<size_t>(n), envelope)) << k.what;
      EXPECT_EQ(envelope.header.type, PacketType::Envelope) << k.what;
      EXPECT_EQ(envelope.header.destination, member_) << k.what;
    }
  }
  close(relaySocket);
}

// A member's authenticated packet through the relay moves a direct session onto the relay only once the direct path
// has been silent for longer than the peer timeout: a path that silent is dead, and the member, whose packets
// arrive relayed, would hear nothing from this side until its own direct window ran out.
TEST_F(TunPathTest, RelayedPacketsMoveADirectSessionOnlyAfterThePeerTimeoutOfDirectSilence) {
  Establish();
  uint8_t key[32];
  std::memset(key, 0x3C, sizeof key);
  const Endpoint relay = Endpoint::FromIpv4(0x7F000001u, 40999);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    net_->relay.host = "127.0.0.1";
    net_->relay.port = 40999;
    net_->relay.enabled = true;
    PeerSession* s = net_->FindSession(member_);
    std::memcpy(s->receiveKey, key, sizeof key);
    s->receiveCipher.Set(key);
  }
  struct Case {
    const char* what;
    bool verified;
    // 11500 and 12500 ms lie on either side of the peer timeout. Without a verified direct path
    // even 1 s of silence moves the session, so the timeout protects only a path that has been
    // shown to work.
    int64_t directSilenceMs;
    bool relayedAfter;
  } cases[] = {
      {"direct heard 5 s ago", true, 5000, false},
      {"direct heard just within the peer timeout", true, 11500, false},
      {"direct silent beyond the peer timeout", true, 12500, true},
      {"direct silent for 29 s", true, 29000, true},
      {"direct path never verified", false, 1000, true},
  };
  // Raised before each packet and never set back, since the replay window refuses a counter it has
  // seen.
  uint32_t counter = 5000;
  for (const Case& k : cases) {
    const uint64_t now = SteadyMs();
    {
      std::lock_guard<std::mutex> lock(net_->mutex);
      PeerSession* s = net_->FindSession(member_);
      s->relayed = false;
      s->relayedSinceMs = 0;
      s->directVerified = k.verified;
      s->lastDirectRxMs = now - static_cast<uint64_t>(k.directSilenceMs);
    }
    std::vector<uint8_t> datagram;
    uint8_t stamp[8] = {1};
    ASSERT_TRUE(SealPacket(datagram, PacketType::Probe, net_->config.index, member_, node_.identity.address,
                           ++counter, key, stamp, sizeof stamp));
    ParsedPacket packet;
    ASSERT_TRUE(ParsePacket(datagram.data(), datagram.size(), packet));
    net_->OnPacket(packet, relay, NodeAddress(), true);
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    // Without this check a packet thrown away unopened would look the same as one that rightly
    // left the session direct.
    EXPECT_EQ(s->replay.highest, counter) << k.what << ": the probe was opened and taken";
    EXPECT_EQ(s->relayed, k.relayedAfter) << k.what;
  }
}

TEST_F(TunPathTest, EstablishedMemberGetsTheSealedPacket) {
  Establish();
  std::vector<uint8_t> packet = Ipv4(1, kOwnIp, kMemberIp, 84);
  Send(Frame(0x0800, packet));
  std::vector<uint8_t> datagram = Received();
  ParsedPacket parsed;
  ASSERT_TRUE(ParsePacket(datagram.data(), datagram.size(), parsed));
  EXPECT_EQ(parsed.header.type, PacketType::Data);
  EXPECT_EQ(parsed.header.destination, member_);
  EXPECT_EQ(parsed.header.flags, 1);
  uint8_t key[32];
  std::memset(key, 0x5A, sizeof key);
  std::vector<uint8_t> plaintext;
  // Opens with the key bytes that Establish set. The plaintext is the IP packet alone; the
  // Ethernet header is not sent.
  ASSERT_TRUE(OpenPacket(key, parsed, plaintext));
  EXPECT_EQ(plaintext, packet);
  EXPECT_EQ(LogCount("[ICMP] TUN→ 隧道 10.147.20.5→10.147.20.9 type=8 84 字节"), 1u);
  EXPECT_GE(LogCount(" ICMP 8(回显请求)"), 1u);
  std::lock_guard<std::mutex> lock(net_->mutex);
  // Traffic is counted in bytes of the IP packet: 84, not the 98 of the frame nor the length of
  // the sealed datagram.
  EXPECT_EQ(net_->txPackets, 1u);
  EXPECT_EQ(net_->txBytes, 84u);
  EXPECT_EQ(net_->FindSession(member_)->txBytes, 84u);
}

// Data packets the receive thread opened ahead (a crypto worker did, under the key of the moment they were read)
// are judged like those opened here: the replay window, the overlay filters and the failure rules apply, a packet
// opened under a key replaced since counts for nothing, and one that failed under a replaced key is opened again
// under the key of now.
TEST_F(TunPathTest, PacketsOpenedAheadAreJudgedLikeThoseOpenedHere) {
  uint8_t oldKey[32], newKey[32];
  std::memset(oldKey, 0x21, sizeof oldKey);
  std::memset(newKey, 0x22, sizeof newKey);
  // Keeps hold of the old cipher after the session has moved to the new key, as a worker does that
  // read its packet before the change.
  AesGcmKey before;
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    s->state = 2;
    s->confirmedEndpoint = peerEndpoint_;
    s->confirmedEndpointValid = true;
    std::memcpy(s->receiveKey, oldKey, sizeof oldKey);
    s->receiveCipher.Set(oldKey);
    before = s->receiveCipher.Share();
  }
  // What the worker reports and under which key it tried. Together with `sealedWithNew` this gives
  // a real outcome: sealed with the new key and tried with the old one fails, sealed and tried
  // with the old one opens.
  enum class Ahead { OpenedNow, OpenedOld, FailedOld, FailedNow };
  struct Case {
    const char* what;
    Ahead ahead;
    bool sealedWithNew;  // else with the key of before
    uint32_t counter;
    uint32_t source;      // the inner packet's source address
    uint8_t state;        // the session's state when the commit comes
    // Judged by lastActivityMs, which is set once a packet is accepted. The spoofed source counts
    // as delivered for that reason: it passes the key and replay checks and is dropped by the
    // overlay filter.
    bool delivered;
    int failures;         // open failures counted
    const char* line;     // a log line the case must add (or nullptr)
  } cases[] = {
      {"opened ahead under the key of now", Ahead::OpenedNow, true, 10, kMemberIp, 2, true, 0, nullptr},
      {"the same counter again", Ahead::OpenedNow, true, 10, kMemberIp, 2, false, 0, "重复/过期帧被重放窗口丢弃"},
      {"a spoofed inner source", Ahead::OpenedNow, true, 11, 0x0A931464u, 2, true, 0, "丢弃伪造源地址的隧道帧"},
      {"opened under a key replaced since", Ahead::OpenedOld, false, 12, kMemberIp, 2, false, 0, nullptr},
      {"failed under a replaced key, sealed under the key of now", Ahead::FailedOld, true, 13, kMemberIp, 2, true, 0,
       nullptr},
      {"failed under the key of now, from the confirmed endpoint", Ahead::FailedNow, false, 14, kMemberIp, 2, false,
       1, "数据帧解密失败"},
      {"the session ended before the commit", Ahead::OpenedNow, true, 15, kMemberIp, 0, false, 0,
       "数据帧到达但会话未就绪"},
  };
  {
    // The handshake that replaced the key came between the read and the commit.
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    std::memcpy(s->receiveKey, newKey, sizeof newKey);
    s->receiveCipher.Set(newKey);
    // The window is replaced along with the key, so the counters from 10 on are judged against
    // nothing seen before.
    s->replay = ReplayWindow();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t failuresBefore = 0;
    AesGcmKey now;
    {
      std::lock_guard<std::mutex> lock(net_->mutex);
      PeerSession* s = net_->FindSession(member_);
      s->state = c.state;
      s->lastActivityMs = 0;
      // Each case's line is logged, not thinned by the one before.
      s->dropLogMs = 0;
      s->decryptFailLogMs = 0;
      failuresBefore = static_cast<uint32_t>(s->failedDecrypts);
      now = s->receiveCipher.Share();
    }
    const size_t lines = c.line ? LogCount(c.line) : 0;
    const std::vector<uint8_t> inner = Ipv4(17, c.source, kOwnIp, 60, 80);
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(SealPacket(datagram, PacketType::Data, net_->config.index, member_, node_.identity.address,
                           c.counter, c.sealedWithNew ? newKey : oldKey, inner.data(), inner.size()));
    ParsedPacket packet;
    ASSERT_TRUE(ParsePacket(datagram.data(), datagram.size(), packet));
    const bool withOld = c.ahead == Ahead::OpenedOld || c.ahead == Ahead::FailedOld;
    // The payload includes the authentication tag, so the plaintext is shorter by its size. A
    // payload below that size would wrap the subtraction; the 60-byte packet sealed here is far
    // above it.
    std::vector<uint8_t> plaintext(packet.payloadLength - kGcmTagSize);
    const bool opened = OpenPacketTo(withOld ? before : now, packet, plaintext.data());
    const bool wantOpened = c.ahead == Ahead::OpenedNow || c.ahead == Ahead::OpenedOld;
    ASSERT_EQ(opened, wantOpened);
    Network::OpenedAhead ahead;
    // The key pointer is what lets OnPacket tell a result under the present key from one under a
    // replaced key. Key and plaintext are handed over as pointers, so both locals must outlive the
    // call.
    ahead.key = withOld ? &before : &now;
    ahead.opened = opened;
    ahead.plaintext = plaintext.data();
    ahead.length = plaintext.size();
    net_->OnPacket(packet, peerEndpoint_, NodeAddress(), false, &ahead);
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    EXPECT_EQ(s->lastActivityMs != 0, c.delivered);
    // A difference, because the count can carry over from case to case. A packet that failed under
    // the old key and opens under the present one adds nothing.
    EXPECT_EQ(static_cast<int>(s->failedDecrypts - failuresBefore), c.failures);
    if (c.line) {
      EXPECT_GT(LogCount(c.line), lines);
    }
  }
}

// A TCP super-frame read from an offloading adapter is cut into its segments, routed under one lock and written
// straight into the burst's slots: each leaves sealed, in order, one datagram per segment, with its own headers
// and a valid checksum.
TEST_F(TunPathTest, SegmentsOfASuperFrameLeaveInOrderUnderOneRouting) {
  Establish();
  constexpr size_t kMss = 100;
  constexpr size_t kSegments = 6;
  // 20 + 20 bytes of headers and 570 of payload: five full segments of 100 and a last one of 70,
  // so the short tail is covered too.
  std::vector<uint8_t> ip = Ipv4(6, kOwnIp, kMemberIp, 40 + kSegments * kMss - 30, 80);
  ip[6] = 0x40;                        // DF
  ip[32] = 0x50;                       // TCP header of 20 bytes
  ip[33] = 0x18;                       // ACK, PSH
  for (int i = 0; i < 4; ++i) ip[24 + i] = static_cast<uint8_t>(0x11223344u >> (24 - 8 * i));  // sequence
  // Every payload byte holds the number of its segment, 1 to 6, so a cut in the wrong place shows
  // in the first or last byte.
  for (size_t k = 40; k < ip.size(); ++k) ip[k] = static_cast<uint8_t>((k - 40) / kMss + 1);  // segment number
  std::vector<uint8_t> frame = Frame(0x0800, ip);
  VnetHeader vnet;
  vnet.flags = kVnetFlagNeedsCsum;
  vnet.gsoType = kVnetGsoTcpV4;
  vnet.gsoSize = kMss;
  // Ethernet, IPv4 and TCP headers: 14 + 20 + 20 = 54. The checksummed area starts at the TCP
  // header, 14 + 20 = 34, and the checksum field lies 16 bytes into it.
  vnet.headerLength = 14 + 40;
  vnet.csumStart = 34;
  vnet.csumOffset = 16;
  net_->OnTunRead(vnet, frame.data(), frame.size());
  uint8_t key[32];
  std::memset(key, 0x5A, sizeof key);
  uint32_t lastCounter = 0;
  for (size_t i = 0; i < kSegments; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> datagram = Received();
    ParsedPacket parsed;
    ASSERT_TRUE(ParsePacket(datagram.data(), datagram.size(), parsed));
    std::vector<uint8_t> plaintext;
    ASSERT_TRUE(OpenPacket(key, parsed, plaintext));
    const size_t want = i + 1 < kSegments ? 40 + kMss : 40 + kMss - 30;
    ASSERT_EQ(plaintext.size(), want);
    EXPECT_EQ(static_cast<size_t>(plaintext[2] << 8 | plaintext[3]), want);
    // Each segment's sequence number moves on by the payload before it: the third carries
    // 0x11223344 + 200.
    EXPECT_EQ(ReadBe32(plaintext.data() + 24), 0x11223344u + i * kMss);
    EXPECT_EQ(plaintext[33] & 0x08, i + 1 < kSegments ? 0 : 0x08) << "PSH on the last segment only";
    EXPECT_TRUE(TcpChecksumValid(plaintext.data(), plaintext.size()));
    EXPECT_EQ(plaintext[40], i + 1);
    EXPECT_EQ(plaintext.back(), i + 1);
    EXPECT_GT(parsed.header.counter, lastCounter);
    lastCounter = parsed.header.counter;
  }
  EXPECT_TRUE(Received(200).empty()) << "one datagram per segment";
  std::lock_guard<std::mutex> lock(net_->mutex);
  EXPECT_EQ(net_->txPackets, kSegments);
  // Each segment after the first adds its own 40 bytes of headers: 610 + 5 × 40 = 810, which is 5
  // × 140 + 110.
  EXPECT_EQ(net_->txBytes, ip.size() + (kSegments - 1) * 40);
}

TEST_F(TunPathTest, FirstFrameOpensTheLinkAndIsHeld) {
  // Establish has not been called, so the session is not ready: the packet is put aside and a
  // handshake goes out in its place.
  Send(Frame(0x0800, Ipv4(17, kOwnIp, kMemberIp, 100, 7000)));
  std::vector<uint8_t> handshake = Received();
  ParsedPacket parsed;
  ASSERT_TRUE(ParsePacket(handshake.data(), handshake.size(), parsed));
  EXPECT_EQ(parsed.header.type, PacketType::HandshakeInit);
  EXPECT_EQ(LogCount("按需建链 10.147.20.9（隧道首包）"), 1u);
  EXPECT_GE(LogCount("TUN→ 10.147.20.9 对端会话未就绪（状态 1），暂存待握手完成补发"), 1u);
  // Too long to be held.
  Send(Frame(0x0800, Ipv4(17, kOwnIp, kMemberIp, 1700, 7000)));
  EXPECT_GE(LogCount("TUN→ 10.147.20.9 对端会话未就绪（状态 1），丢弃"), 1u);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    PeerSession* s = net_->FindSession(member_);
    EXPECT_EQ(s->state, 1);
    // Just the 100-byte packet is held; the one of 1700 bytes left no trace in the queue.
    EXPECT_EQ(s->queue.Count(), 1u);
    EXPECT_EQ(s->queuedBytes, 100u);
  }
  // An ICMP frame for a member that is not ready is always logged, as a warning.
  Send(Frame(0x0800, Ipv4(1, kOwnIp, kMemberIp, 84)));
  EXPECT_EQ(LogCount("[ICMP] TUN→ 10.147.20.9 对端会话未就绪（状态 1），暂存待握手完成补发"), 1u);
}

TEST_F(TunPathTest, BroadcastsAndAddressesWithoutMember) {
  Send(Frame(0x0800, Ipv4(17, kOwnIp, 0x0A9314FFu, 60, 137)));
  EXPECT_EQ(LogCount("TUN→ 广播 10.147.20.255 60 字节，扇出给 0 个对端"), 1u);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    EXPECT_EQ(net_->txPackets, 1u);
    EXPECT_EQ(net_->txBytes, 60u);
  }
  Establish();
  Send(Frame(0x0800, Ipv4(17, kOwnIp, 0xFFFFFFFFu, 60, 67)));
  EXPECT_FALSE(Received().empty());
  EXPECT_EQ(LogCount("扇出给 1 个对端"), 1u);

  const uint64_t before = Dropped();
  Send(Frame(0x0800, Ipv4(6, kOwnIp, 0x0A931463u, 60, 80)));
  EXPECT_EQ(Dropped() - before, 1u);
  EXPECT_EQ(LogCount("TUN→ 10.147.20.99 找不到对应成员（协议 6，60 字节，源 10.147.20.5），丢弃"), 1u);
}

TEST_F(TunPathTest, WritesNeedAnOpenAdapter) {
  std::vector<uint8_t> packet = Ipv4(1, kMemberIp, kOwnIp, 84);
  std::lock_guard<std::mutex> lock(net_->mutex);
  // The fixture opens no adapter, so the write has to report failure to its caller.
  EXPECT_FALSE(net_->WriteToTun(packet.data(), packet.size()));
}

TEST_F(TunPathTest, SwitchingOnNeedsAnAddress) {
  // A default configuration brings no member address, and this network is never started. Switching
  // on is refused with a message, while switching off works without an address and is remembered
  // in tunSwitchedOff.
  Network bare(&node_, NetworkConfig());
  std::string error;
  EXPECT_FALSE(bare.EnableTun(true, error));
  EXPECT_EQ(error, "尚未从平台获取到成员地址，请等待授权");
  EXPECT_TRUE(bare.EnableTun(false, error));
  EXPECT_TRUE(bare.tunSwitchedOff.load());
}

}  // namespace
}  // namespace qm
