// The relay records: the empty relay, token bucket configuration and consumption as ordered tables on a
// clock given by the test, and the bounds of the packet queue.
#include <gtest/gtest.h>

#include "engine/network/relay_server.h"
#include "engine/session/peer_packet_queue.h"
#include "engine/session/token_bucket.h"

namespace {

TEST(RelayServerTest, EmptyRecordStandsForNoRelay) {
  qm::RelayServer r;
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.token, "");
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.capacity + r.weight + r.loadPct + r.loadSessions, 0);
  EXPECT_EQ(r.rttMs, -1);
}

TEST(TokenBucketTest, ConfigureGivesRateAndBurst) {
  struct Case {
    int32_t kbps;
    int32_t burstMs;
    double rate;
    double burst;
  } cases[] = {
      {0, 2000, 0, 0},          // unlimited
      {-5, 1000, 0, 0},
      {8, 2000, 1000, 2000},
      {8, 500, 1000, 1500},     // 500 bytes raised to one full datagram
      {8, 0, 1000, 1500},       // burst below 1 ms means 1000 ms: 1000 bytes, raised
      {1200, 1000, 150000, 150000},
      {1200, -1, 150000, 150000},
      {1, 1000, 125, 1500},
  };
  for (const Case& c : cases) {
    qm::TokenBucket b;
    b.passedPackets = 9;
    b.refusedBytes = 9;
    b.Configure(c.kbps, c.burstMs, 777);
    EXPECT_DOUBLE_EQ(b.rateBytesPerSec, c.rate) << c.kbps << "/" << c.burstMs;
    EXPECT_DOUBLE_EQ(b.burstBytes, c.burst) << c.kbps << "/" << c.burstMs;
    EXPECT_DOUBLE_EQ(b.tokens, c.burst);
    EXPECT_EQ(b.lastMs, 777u);
    EXPECT_TRUE(b.configured);
    EXPECT_EQ(b.passedPackets + b.refusedBytes, 0u);
  }
}

TEST(TokenBucketTest, ConsumesAndRefillsOnTheGivenClock) {
  // 1200 kbps = 150000 bytes per second with a 20 ms burst of 3000 bytes.
  qm::TokenBucket b;
  b.Configure(1200, 20, 1000);
  struct Step {
    uint64_t now;
    size_t bytes;
    bool passes;
    double tokensAfter;
  } steps[] = {
      {1000, 3000, true, 0},
      {1000, 1, false, 0},
      {1010, 1500, true, 0},     // 10 ms refill 1500 bytes
      {1010, 1500, false, 0},
      {1005, 10, false, 0},      // a clock that went back adds nothing
      {2000, 2000, true, 1000},  // refilled to the burst, never beyond
      {2000, 1000, true, 0},
      {2004, 600, true, 0},      // exactly what 4 ms bring
  };
  uint64_t passed = 0, refused = 0, passedBytes = 0, refusedBytes = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(b.TryConsume(s.bytes, s.now), s.passes) << s.now << " " << s.bytes;
    EXPECT_DOUBLE_EQ(b.tokens, s.tokensAfter) << s.now << " " << s.bytes;
    (s.passes ? passed : refused) += 1;
    (s.passes ? passedBytes : refusedBytes) += s.bytes;
  }
  EXPECT_EQ(b.passedPackets, passed);
  EXPECT_EQ(b.passedBytes, passedBytes);
  EXPECT_EQ(b.refusedPackets, refused);
  EXPECT_EQ(b.refusedBytes, refusedBytes);
  EXPECT_EQ(b.lastMs, 2004u);
}

TEST(TokenBucketTest, UnlimitedAndUnconfiguredBuckets) {
  qm::TokenBucket unlimited;
  unlimited.Configure(0, 1000, 5);
  EXPECT_TRUE(unlimited.TryConsume(1u << 30, 5));
  EXPECT_EQ(unlimited.passedPackets, 1u);
  EXPECT_EQ(unlimited.passedBytes, 1u << 30);

  // A fresh bucket has no rate: everything passes and nothing is configured by it.
  qm::TokenBucket fresh;
  EXPECT_TRUE(fresh.TryConsume(100, 50));
  EXPECT_FALSE(fresh.configured);

  // Refill of an unconfigured bucket only starts its clock.
  qm::TokenBucket manual;
  manual.rateBytesPerSec = 1000;
  manual.burstBytes = 5000;
  manual.Refill(100);
  EXPECT_TRUE(manual.configured);
  EXPECT_EQ(manual.lastMs, 100u);
  EXPECT_DOUBLE_EQ(manual.tokens, 0);
  EXPECT_FALSE(manual.TryConsume(1, 100));
  EXPECT_TRUE(manual.TryConsume(1000, 1100));
}

std::vector<uint8_t> Packet(size_t length, uint8_t tag) { return std::vector<uint8_t>(length, tag); }

TEST(PeerPacketQueueTest, KeepsTheNewestWithinCountAndBytes) {
  qm::PeerPacketQueue q;
  for (int i = 0; i < 65; ++i) {
    auto p = Packet(100, static_cast<uint8_t>(i));
    q.Push(p.data(), p.size());
  }
  EXPECT_EQ(q.Count(), 64u);
  EXPECT_EQ(q.TotalBytes(), 6400u);
  EXPECT_EQ(q.Packets().front()[0], 1);  // the first one gave way
  EXPECT_EQ(q.Packets().back()[0], 64);

  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.TotalBytes(), 0u);
  for (int i = 0; i < 40; ++i) {  // 40 x 1600 = 64000 bytes
    auto p = Packet(1600, static_cast<uint8_t>(i));
    q.Push(p.data(), p.size());
  }
  auto big = Packet(1600, 200);
  q.Push(big.data(), big.size());  // 65600 would exceed 65536: one old packet goes
  EXPECT_EQ(q.Count(), 40u);
  EXPECT_EQ(q.TotalBytes(), 64000u);
  EXPECT_EQ(q.Packets().front()[0], 1);
  auto small = Packet(1000, 201);
  q.Push(small.data(), small.size());  // 65000 fits
  EXPECT_EQ(q.Count(), 41u);
  auto another = Packet(1500, 202);
  q.Push(another.data(), another.size());  // 66500 too much: as many old ones go as needed
  EXPECT_LE(q.TotalBytes(), 65536u);
  EXPECT_EQ(q.TotalBytes(), 65000u - 1600u + 1500u);
  EXPECT_EQ(q.Packets().back()[0], 202);

  for (size_t bad : {size_t{0}, size_t{1601}, size_t{1700}}) {
    auto p = Packet(bad == 0 ? 1 : bad, 9);
    uint64_t before = q.TotalBytes();
    q.Push(p.data(), bad);
    EXPECT_EQ(q.TotalBytes(), before) << bad;
  }

  auto taken = q.TakeAll();
  EXPECT_EQ(taken.size(), 41u);
  EXPECT_EQ(taken.back()[0], 202);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.TotalBytes(), 0u);
}

}  // namespace
