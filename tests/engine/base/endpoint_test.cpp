// Hex text, node addresses, IPv4 text and endpoints: text and binary forms, order, parsing and JSON lists.
#include "engine/base/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/base/clock.h"
#include "engine/base/node_address.h"

using qm::Endpoint;

// Checks the base helpers that turn hex, node addresses, IPv4 numbers and endpoints into text and
// back, and the clocks the engine reads. Most tests go both ways: text is parsed, the value
// compared, and the value printed again in its normal form. Parsers report refusal through their
// result. An Endpoint carries its own valid flag, which decides how it prints, compares and sizes
// its socket address.
TEST(Hex, EncodeDecode) {
  EXPECT_EQ(qm::HexDecode("0A0b"), (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_TRUE(qm::HexDecode("abc").empty());
  EXPECT_TRUE(qm::HexDecode("zz").empty());
  EXPECT_TRUE(qm::HexDecode("").empty());
  const uint8_t bytes[] = {0x00, 0x9f, 0xff};
  EXPECT_EQ(qm::HexEncode(bytes, 3), "009fff");
  EXPECT_EQ(qm::HexDigitValue('g'), -1);
  EXPECT_EQ(qm::HexDigitValue('F'), 15);
}

TEST(NodeAddressText, ParseFormatAndOrder) {
  qm::NodeAddress a;
  EXPECT_TRUE(qm::ParseNodeAddress("0A1B2C3D4E", a));
  EXPECT_EQ(qm::FormatNodeAddress(a), "0a1b2c3d4e");
  // A refused text must leave the output argument as it was, so a caller can parse straight into a
  // value it already holds. The rows are one digit short, one digit long, empty, and of the right
  // length with a non-hex digit.
  qm::NodeAddress untouched = a;
  for (const char* bad : {"0a1b2c3d4", "0a1b2c3d4e5", "", "0a1b2c3d4g"}) {
    EXPECT_FALSE(qm::ParseNodeAddress(bad, untouched)) << bad;
    EXPECT_EQ(untouched, a);
  }
  qm::NodeAddress lo, hi;
  // The first bytes are 0x7f and 0x80. Compared as signed chars they would be 127 and -128, and
  // the order would flip.
  ASSERT_TRUE(qm::ParseNodeAddress("7fffffffff", lo));
  ASSERT_TRUE(qm::ParseNodeAddress("8000000000", hi));
  EXPECT_TRUE(qm::NodeAddressLess(lo, hi));  // unsigned bytes
  EXPECT_FALSE(qm::NodeAddressLess(hi, lo));
  EXPECT_FALSE(qm::NodeAddressLess(lo, lo));
}

TEST(Ipv4Text, ParseAndFormat) {
  uint32_t v = 0;
  EXPECT_TRUE(qm::ParseIpv4("10.147.20.1", v));
  // The number is in host order with the first octet highest: 10, 147, 20, 1 are 0A, 93, 14, 01.
  EXPECT_EQ(v, 0x0A931401u);
  EXPECT_EQ(qm::FormatIpv4(v), "10.147.20.1");
  // Parsing ends after the fourth number, so text behind it is ignored rather than refused.
  EXPECT_TRUE(qm::ParseIpv4("1.2.3.4x", v));
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_FALSE(qm::ParseIpv4("256.1.1.1", v));
  EXPECT_FALSE(qm::ParseIpv4("1.2.3", v));
  // Numbers too large for their type are refused, not wrapped into range.
  for (const char* wrapped : {"4294967297.0.0.1", "1.2.3.4294967300", "18446744073709551617.1.1.1", "-1.2.3.4"}) {
    // 4294967297 is 2^32 + 1 and would shrink to 1 in 32 bits, 4294967300 would become 4, and
    // 18446744073709551617 is 2^64 + 1.
    EXPECT_FALSE(qm::ParseIpv4(wrapped, v)) << wrapped;
  }
}

TEST(Ipv6, UsableAddresses) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {{"::", false},        {"::1", false},           {"ff02::1", false},
                        {"fe80::1", false},    {"fec0::1", false},       {"::ffff:1.2.3.4", false},
                        {"2001:db8::1", true}, {"fd00::1", true},        {"::1.2.3.4", true},
                        {"fe40::1", true}};
  for (const Case& c : cases) {
    uint8_t a[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.text, a), 1);
    EXPECT_EQ(qm::IsUsableIpv6Address(a), c.usable) << c.text;
  }
}

TEST(EndpointParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4:80"},
      {"1.2.3.4:0", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:65535", true, "1.2.3.4:65535"},
      {"[::1]:5000", true, "[::1]:5000"},
      {"[fe80::1%12]:5000", true, "[fe80::1]:5000"},
      {"fe80::1:5000", true, "[fe80::1]:5000"},
      {"example.com:80", false, ""},
      {"[::1]5000", false, ""},
      {"[::1]", false, ""},
      {"[::1:80", false, ""},
      {"", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:80abc", true, "1.2.3.4:80"},
      {"[zz]:80", false, ""},
      // atoi would wrap these into range (4294967376 = 2^32 + 80).
      {"1.2.3.4:4294967376", false, ""},
      {"[::1]:4294967376", false, ""},
      {"1.2.3.4:18446744073709551696", false, ""},
      {"1.2.3.4:-65456", false, ""},
  };
  for (const Case& c : cases) {
    // A fresh endpoint for each row lets the empty printed text prove that a refused input left
    // nothing valid behind.
    Endpoint e;
    EXPECT_EQ(qm::ParseEndpoint(c.text, e), c.ok) << c.text;
    EXPECT_EQ(e.ToString(), c.printed) << c.text;
    EXPECT_EQ(e.valid, c.ok);
  }
}

TEST(EndpointCompare, ValidityPortsAndScope) {
  Endpoint invalid;
  // An invalid endpoint is unequal even to itself, so equality cannot be used to look for one;
  // test valid instead.
  EXPECT_FALSE(invalid == invalid);
  EXPECT_EQ(invalid.ToString(), "");
  EXPECT_EQ(invalid.Port(), 0);
  EXPECT_EQ(invalid.SockaddrLength(), 0u);

  Endpoint a = Endpoint::FromIpv4(0x7F000001, 1000);
  Endpoint b = Endpoint::FromIpv4(0x7F000001, 1001);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.SameAddress(b));
  // 16 is the size of sockaddr_in, and 28 below that of sockaddr_in6.
  EXPECT_EQ(a.SockaddrLength(), 16u);
  EXPECT_EQ(a.Ipv4(), 0x7F000001u);

  uint8_t ll[16];
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", ll), 1);
  Endpoint scoped = Endpoint::FromIpv6(ll, 5000, 3);
  EXPECT_EQ(scoped.SockaddrLength(), 28u);
  EXPECT_EQ(scoped.ToString(), "[fe80::1]:5000");  // no zone
  Endpoint reparsed;
  ASSERT_TRUE(qm::ParseEndpoint(scoped.ToString(), reparsed));
  EXPECT_FALSE(reparsed == scoped);  // scope id differs
  EXPECT_EQ(reparsed.Ipv4(), 0u);

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(7);
  sin.sin_addr.s_addr = htonl(0x01020304);
  Endpoint fromSock = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  EXPECT_EQ(fromSock.ToString(), "1.2.3.4:7");
  sockaddr bogus{};
  bogus.sa_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::FromSockaddr(&bogus, sizeof bogus).valid);
}

TEST(EndpointList, JsonFormsAndUniqueAdd) {
  qm::JsonValue arr;
  ASSERT_TRUE(qm::ParseJson(R"([5,"1.2.3.4:1","bad"])", arr));
  // Entries that are not strings or do not parse are skipped; they do not spoil the rest of the
  // list.
  auto list = qm::EndpointListFromJson(arr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ToString(), "1.2.3.4:1");
  EXPECT_TRUE(qm::EndpointListFromJson(qm::JsonValue("1.2.3.4:1")).empty());

  qm::AddUniqueEndpoint(list, Endpoint::FromIpv4(0x01020304, 1));
  EXPECT_EQ(list.size(), 1u);
  qm::AddUniqueEndpoint(list, Endpoint());
  qm::AddUniqueEndpoint(list, Endpoint());  // an invalid endpoint equals nothing
  EXPECT_EQ(list.size(), 3u);
  // Invalid entries keep their place as empty strings, which ParseEndpoint refuses.
  EXPECT_EQ(qm::EndpointListToJson(list).Dump(), R"(["1.2.3.4:1","",""])");
}

TEST(JoinHostPort, Forms) {
  EXPECT_EQ(qm::JoinHostPort("relay.example", 7000), "relay.example:7000");
  EXPECT_EQ(qm::JoinHostPort("2001:db8::1", 7000), "[2001:db8::1]:7000");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(qm::JoinHostPort("[2001:db8::1]", 7000), "[2001:db8::1]:7000");
  EXPECT_EQ(qm::JoinHostPort("", 1), ":1");
}

TEST(Clocks, MonotonicAndWall) {
  uint64_t a = qm::SteadyMs();
  uint64_t b = qm::SteadyMs();
  // Both readings may fall in the same millisecond, so equal values pass.
  EXPECT_LE(a, b);
  int64_t wall = qm::WallClockMs();
  EXPECT_GT(wall, 1700000000000LL);  // after 2023
  // No bit above the lowest 31 may be set, so the value fits a signed 32-bit field without turning
  // negative.
  EXPECT_EQ(qm::WallClockMs31() & ~0x7FFFFFFFLL, 0);
}
