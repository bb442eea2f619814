// The hole-punching request payload: layout, the length rules of the reader and its bounds.
#include <gtest/gtest.h>

#include <vector>

#include "engine/connectivity/punch_payload.h"

// Holds the payload builder and the reader to fixed byte vectors separately, so an error made
// alike on both sides cannot cancel out. The builder tests pin the five header bytes, the byte
// orders and the cap on entries; the reader tests pin the length needed for the announced entries
// and which entries are dropped. No state passes from one test to another.
TEST(PunchPayload, LayoutOfARequest) {
  std::vector<qm::Endpoint> endpoints = {qm::Endpoint::FromIpv4(0xC0A80117u, 19972),
                                         qm::Endpoint::FromIpv4(0x01020304u, 0x1234)};
  std::vector<uint8_t> out;
  qm::BuildPunchPayload(35, 5, 40, endpoints, out);
  // Window 35 goes low byte first (35, 0), then rounds, interval and count take one byte each.
  // Addresses are in network order but ports are little-endian: 19972 is 0x4E04, so 0x04 comes
  // before 0x4E.
  const std::vector<uint8_t> expected = {35, 0, 5, 40, 2, 192, 168, 1, 0x17, 0x04, 0x4E, 1, 2, 3, 4, 0x34, 0x12};
  EXPECT_EQ(out, expected);
}

TEST(PunchPayload, OnlySixIpv4EndpointsGoOut) {
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  std::vector<qm::Endpoint> endpoints = {qm::Endpoint::FromIpv6(v6, 5000, 0)};
  for (uint32_t i = 1; i <= 8; ++i) endpoints.push_back(qm::Endpoint::FromIpv4(0x0A000000u + i, 1000));
  std::vector<uint8_t> out;
  qm::BuildPunchPayload(300, 5, 44, endpoints, out);
  ASSERT_EQ(out.size(), 5u + 6 * 6);
  EXPECT_EQ(out[0], 300 & 0xFF);
  EXPECT_EQ(out[1], 300 >> 8);
  EXPECT_EQ(out[4], 6);
  EXPECT_EQ(out[8], 1);  // the first IPv4 endpoint, the IPv6 one left out
}

TEST(PunchPayload, ReaderLengthRules) {
  std::vector<uint8_t> two = {10, 0, 3, 20, 2, 1, 2, 3, 4, 0x10, 0x00, 5, 6, 7, 8, 0x20, 0x00};
  qm::PunchPayload p;
  EXPECT_FALSE(qm::ParsePunchPayload(two.data(), 4, p));
  // Two announced entries need 5 + 2 * 6 = 17 bytes, so one byte less refuses the whole payload.
  EXPECT_FALSE(qm::ParsePunchPayload(two.data(), 16, p));
  ASSERT_TRUE(qm::ParsePunchPayload(two.data(), 17, p));
  EXPECT_EQ(p.windowMs, 10);
  EXPECT_EQ(p.rounds, 3);
  EXPECT_EQ(p.intervalMs, 20);
  EXPECT_EQ(p.count, 2);
  ASSERT_EQ(p.usable, 2u);
  EXPECT_EQ(p.endpoints[0], qm::Endpoint::FromIpv4(0x01020304u, 16));
  EXPECT_EQ(p.endpoints[1], qm::Endpoint::FromIpv4(0x05060708u, 32));
}

TEST(PunchPayload, ZeroEntriesAreSkippedAndAtMostSixRead) {
  std::vector<uint8_t> payload = {0, 0, 0, 0, 12};
  for (int i = 0; i < 12; ++i) {
    const uint8_t entry[6] = {10, 0, 0, static_cast<uint8_t>(i), static_cast<uint8_t>(i == 1 ? 0 : 80), 0};
    payload.insert(payload.end(), entry, entry + 6);
  }
  // Entry 0 has address 10.0.0.0 (non-zero) and port 80, entry 1 port 0.
  qm::PunchPayload p;
  ASSERT_TRUE(qm::ParsePunchPayload(payload.data(), payload.size(), p));
  EXPECT_EQ(p.count, 12);
  // Entries 0 to 5 are read and entry 1 is dropped for its port 0, which leaves five packed
  // without a gap; count still reports the announced 12.
  EXPECT_EQ(p.usable, 5u);
  EXPECT_EQ(p.endpoints[0], qm::Endpoint::FromIpv4(0x0A000000u, 80));
  EXPECT_EQ(p.endpoints[1], qm::Endpoint::FromIpv4(0x0A000002u, 80));
}
