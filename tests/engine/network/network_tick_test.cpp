// The network tick on a running node with a member whose endpoint is a loopback socket: held frames, idle close,
// probes, peer time-outs with the flapping rule and the fall-backs of a handshaking session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/packet_header.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/json/json_value.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/common/loopback_node_test.h"
#include "tests/support/common/loopback_udp.h"

namespace qm {
namespace {

using qmtest::CaptureLog;
using qmtest::LogCount;

class NetworkTickTest : public qmtest::LoopbackNodeTest {
 protected:
  void SetUp() override {
    SetLogSink(CaptureLog, nullptr);
    base_ = SteadyMs() + 100000;
    StartNodeAndPeer("/tmp/qm-tick-XXXXXX");
    if (HasFatalFailure()) return;
    NetworkConfig config;
    config.id = "8056c2e21c000003";
    net_ = std::make_unique<Network>(&node_, config);
    member_.bytes[0] = 0x42;
    member_.bytes[4] = 0x11;
    std::lock_guard<std::mutex> lock(net_->mutex);
    // No baseline file is written while the tick runs: the check time lies ahead.
    net_->lastBaselineSaveMs = base_ * 2;
    PeerSession& s = net_->GetOrCreateSession(member_);
    s.ip = "10.147.20.17";
    s.listed = true;
    s.online = true;
    s.candidates = {peerEndpoint_};
    uint8_t key[32];
    std::memset(key, 0x21, sizeof key);
    std::memcpy(s.sendKey, key, sizeof key);
    s.sendCipher.Set(key);
    s.reportedState = s.state;
  }
  void TearDown() override {
    LoopbackNodeTest::TearDown();
    SetLogSink(nullptr, nullptr);
    qmtest::ClearLog();
  }

  // Types of the datagrams the member's endpoint received within timeoutMs.
  std::vector<PacketType> Received(int timeoutMs = 300) {
    std::vector<PacketType> types;
    std::vector<uint8_t> buf(4096);
    pollfd p{peer_, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
      ParsedPacket parsed;
      if (n > 0 && ParsePacket(buf.data(), static_cast<size_t>(n), parsed)) types.push_back(parsed.header.type);
      timeoutMs = 50;
    }
    return types;
  }

  template <typename F>
  void WithSession(F f) {
    std::lock_guard<std::mutex> lock(net_->mutex);
    f(*net_->FindSession(member_));
  }

  uint64_t base_ = 0;
};

TEST_F(NetworkTickTest, HeldFramesGoOutOnceTheLinkIsReady) {
  WithSession([&](PeerSession& s) {
    std::vector<uint8_t> packet(60, 0x45);
    s.queue.Push(packet.data(), packet.size());
    s.queue.Push(packet.data(), packet.size());
    s.queuedBytes = s.queue.TotalBytes();
    s.state = 2;
    s.lastActivityMs = base_;
    s.lastProbeMs = base_;
    s.lastCapabilitySentMs = base_;
  });
  net_->Tick(base_ + 100);
  EXPECT_EQ(Received(), (std::vector<PacketType>{PacketType::Data, PacketType::Data}));
  EXPECT_EQ(LogCount("会话 10.147.20.17 链路就绪，补发暂存包 2 个"), 1u);
  WithSession([](PeerSession& s) {
    EXPECT_TRUE(s.queue.Empty());
    EXPECT_EQ(s.queuedBytes, 0u);
  });
}

TEST_F(NetworkTickTest, IdleSessionsCloseAndProbesNeedRecentData) {
  struct Case {
    const char* what;
    int32_t idleCloseMs;
    uint64_t sinceActivity;
    uint64_t sinceProbe;
    std::vector<PacketType> sent;
    int32_t stateAfter;
  } cases[] = {
      {"data within the last minute: probed", 600000, 10000, 2001, {PacketType::Probe}, 2},
      {"probed 2 s ago: not again", 600000, 10000, 1999, {}, 2},
      {"no data for a minute: no probe", 600000, 60000, 50000, {}, 2},
      {"idle for idleCloseMs: closed", 600000, 600001, 50000, {PacketType::IdleClose}, 0},
      {"idle close off", 0, 6000000, 50000, {}, 2},
  };
  for (const auto& c : cases) {
    net_->config.idleCloseMs = c.idleCloseMs;
    WithSession([&](PeerSession& s) {
      s.state = 2;
      s.reportedState = 2;
      s.lastActivityMs = base_ - c.sinceActivity;
      s.lastProbeMs = base_ - c.sinceProbe;
      s.lastRxMs = base_;
      s.lastCapabilitySentMs = base_;
      s.probeOutstanding = false;
    });
    net_->Tick(base_);
    EXPECT_EQ(Received(), c.sent) << c.what;
    WithSession([&](PeerSession& s) {
      EXPECT_EQ(s.state, c.stateAfter) << c.what;
      if (c.sent == std::vector<PacketType>{PacketType::Probe}) {
        EXPECT_TRUE(s.probeOutstanding) << c.what;
        EXPECT_EQ(s.lastProbeMs, base_) << c.what;
      }
    });
  }
  EXPECT_EQ(LogCount("会话 10.147.20.17 空闲 10 分钟，按需关闭（下次有流量自动重建）"), 1u);
}

TEST_F(NetworkTickTest, TimeoutsShortlyAfterLeavingTheRelayHoldTheSessionOnIt) {
  net_->config.relayCooldownMs = 1200000;
  uint64_t now = base_;
  for (int round = 1; round <= 2; ++round) {
    WithSession([&](PeerSession& s) {
      s.state = 2;
      s.reportedState = 2;
      s.lastActivityMs = now - 1000;
      s.lastProbeMs = now;
      s.lastCapabilitySentMs = now;
      s.lastRxMs = now - 12001;
      s.directSinceMs = now - 30000;
      s.directVerified = true;
      s.sameLan = true;
    });
    net_->Tick(now);
    WithSession([&](PeerSession& s) {
      EXPECT_EQ(s.state, 1);
      EXPECT_EQ(s.linkStartMs, now);
      EXPECT_EQ(s.directSinceMs, 0u);
      EXPECT_FALSE(s.directVerified);
      EXPECT_FALSE(s.sameLan);
      EXPECT_EQ(s.flapCount, round == 1 ? 1 : 0);
      EXPECT_EQ(s.relayOnlyUntilMs, round == 1 ? 0u : now + 1200000);
    });
    now += 40000;
  }
  EXPECT_EQ(LogCount("对端 10.147.20.17 超时 12001 ms，会话重置"), 2u);
  EXPECT_EQ(LogCount("对端 10.147.20.17 直连反复抖动（30000 ms 内再次中断），20 分钟内只走中继"), 1u);
  // Without data in the last minute the silence limit is idleCloseMs.
  WithSession([&](PeerSession& s) {
    s.state = 2;
    s.reportedState = 2;
    s.lastActivityMs = now - 70000;
    s.lastProbeMs = now;
    s.lastCapabilitySentMs = now;
    s.lastRxMs = now - 13000;
  });
  net_->Tick(now);
  WithSession([](PeerSession& s) { EXPECT_EQ(s.state, 2); });
}

TEST_F(NetworkTickTest, HandshakingSessionsFallBackOrGiveUp) {
  WithSession([&](PeerSession& s) {
    s.state = 1;
    s.reportedState = 1;
    s.wanted = false;
    s.linkStartMs = base_ - 1000;
    std::vector<uint8_t> packet(40, 0x45);
    s.queue.Push(packet.data(), packet.size());
  });
  net_->Tick(base_);
  WithSession([](PeerSession& s) {
    EXPECT_EQ(s.state, 0);
    EXPECT_TRUE(s.queue.Empty());
  });
  // Wanted, retried every 1.5 s, given up after 30 s.
  WithSession([&](PeerSession& s) {
    s.state = 1;
    s.reportedState = 1;
    s.wanted = true;
    s.linkStartMs = base_ - 20000;
    s.lastHandshakeMs = base_ - 1501;
  });
  net_->Tick(base_);
  EXPECT_EQ(Received(), (std::vector<PacketType>{PacketType::HandshakeInit}));
  // The handshake stamped the session with the steady clock: the next retry waits 1.5 s from that stamp.
  uint64_t sentAt = 0;
  WithSession([&](PeerSession& s) { sentAt = s.lastHandshakeMs; });
  net_->Tick(sentAt + 1000);
  EXPECT_TRUE(Received(100).empty());
  net_->Tick(base_ + 10001);
  WithSession([](PeerSession& s) {
    EXPECT_EQ(s.state, 0);
    EXPECT_FALSE(s.wanted);
  });
  EXPECT_EQ(LogCount("按需建链 10.147.20.17 30 秒未打通，暂时放弃（下次有任务再试）"), 1u);
  // Without candidates and without a relay the tick leaves a handshaking session alone.
  WithSession([](PeerSession& s) {
    s.state = 1;
    s.wanted = false;
    s.candidates.clear();
  });
  net_->Tick(base_ + 20000);
  WithSession([](PeerSession& s) { EXPECT_EQ(s.state, 1); });
}

// A relayed session whose direct path never answers: its punch requests (through the relay) and direct probes
// (at the member's endpoint) space out, bounded, and start again at their first pace once the member's endpoints
// change.
TEST_F(NetworkTickTest, DirectAttemptsOfARelayedSessionSpaceOutWhileTheDirectPathIsSilent) {
  uint16_t relayPort = 0;
  const int relay = qmtest::BindLoopbackUdp(relayPort);
  ASSERT_GE(relay, 0);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    net_->relay.host = "127.0.0.1";
    net_->relay.port = relayPort;
    net_->relay.enabled = true;
    net_->lastRelayRegisterMs = base_ * 2;  // no registrations in the way
  }
  WithSession([&](PeerSession& s) {
    s.state = 2;
    s.reportedState = 2;
    s.relayed = true;
    s.lastCapabilitySentMs = base_ * 2;
  });
  std::vector<uint64_t> punches;  // times of the punch requests that reached the relay
  std::vector<uint64_t> probes;   // times of the direct probes that reached the member's endpoint
  std::vector<uint8_t> buf(4096);
  auto drain = [&](uint64_t now) {
    for (int fd : {relay, peer_}) {
      while (true) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        ParsedPacket outer, inner;
        if (!ParsePacket(buf.data(), static_cast<size_t>(n), outer)) continue;
        if (fd == relay && outer.header.type == PacketType::Envelope &&
            ParsePacket(outer.payload, outer.payloadLength, inner) && inner.header.type == PacketType::Punch) {
          punches.push_back(now);
        }
        if (fd == peer_ && outer.header.type == PacketType::Probe) probes.push_back(now);
      }
    }
  };
  auto run = [&](uint64_t from, uint64_t to) {
    for (uint64_t now = from; now < to; now += 100) {
      WithSession([&](PeerSession& s) { s.lastRxMs = now; });  // the relayed path carries the session
      net_->Tick(now);
      drain(now);
    }
  };
  run(base_, base_ + 600000);
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < punches.size(); ++i) gaps.push_back((punches[i] - punches[i - 1] + 50) / 1000);
  // The pause has to be exceeded, so each comes one tick after it.
  EXPECT_EQ(gaps, (std::vector<uint64_t>{12, 24, 48, 96, 192, 192})) << punches.size() << " requests";
  // Direct probes: every 5 s at first, then at most every 20 s (120 in ten minutes without the back-off).
  size_t late = 0;
  for (uint64_t t : probes) late += t >= base_ + 600000 - 160000 ? 1 : 0;
  EXPECT_LE(late, 8u);
  EXPECT_GE(late, 7u);
  EXPECT_LE(probes.size(), 40u);

  // New endpoints from the controller: a punch request goes out at once, the next after the first pause.
  const std::string port = std::to_string(peerEndpoint_.Port());
  JsonValue members;
  ASSERT_TRUE(ParseJson("[{\"address\":\"" + FormatNodeAddress(member_) +
                            "\",\"ip\":\"10.147.20.17\",\"online\":true,\"endpoints\":[\"127.0.0.1:" + port +
                            "\",\"127.0.0.9:" + port + "\"]}]",
                        members));
  net_->ApplyControllerState(JsonValue(), members);
  const size_t before = punches.size();
  const uint64_t resumed = base_ + 600000;
  run(resumed, resumed + 12500);
  ASSERT_EQ(punches.size(), before + 2) << "one at once, the next after the first pause";
  EXPECT_EQ(punches[before], resumed);
  EXPECT_EQ((punches[before + 1] - punches[before] + 50) / 1000, 12u);
  close(relay);
}

}  // namespace
}  // namespace qm
