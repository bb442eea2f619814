// LAN candidates from the kernel of a namespace: a veth with IPv4 and IPv6, loopback, a tentative address and the
// system's own TAP adapter, as endpoints, subnets, prefixes and LAN tables.
#include "engine/connectivity/lan_candidates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/adapter/tap_adapter.h"
#include "tests/support/netns/netns_lab.h"

TEST(LanCandidatesKernel, EndpointsSubnetsAndTablesOfANamespace) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  std::string a = lab.AddNamespace("a", &err);
  std::string b = lab.AddNamespace("b", &err);
  ASSERT_FALSE(b.empty()) << err;
  ASSERT_TRUE(lab.Link(a, "eth0", "10.90.1.2/24", b, "eth0", "10.90.1.3/24", &err)) << err;
  ASSERT_TRUE(lab.Ip(a, {"-6", "addr", "add", "fd00:1:2:3::2/64", "dev", "eth0", "nodad"}).ok());
  // Duplicate-address detection that lasts: the address stays tentative for the whole test.
  ASSERT_TRUE(lab.Exec(a, "sysctl", {"-q", "-w", "net.ipv6.conf.eth0.dad_transmits=100"}).ok());
  ASSERT_TRUE(lab.Ip(a, {"-6", "addr", "add", "fd00:9::9/64", "dev", "eth0"}).ok());

  std::vector<std::string> endpoints;
  std::vector<qm::LanIpv4Subnet> subnets;
  std::vector<qm::LanIpv6Prefix> prefixes;
  qm::LanTables tables;
  qm::TapAdapter tap;
  ASSERT_TRUE(lab.RunIn(a, [&] {
    ASSERT_TRUE(tap.Open(qm::kTapConnectionName, &err)) << err;
    ASSERT_TRUE(tap.SetAddress("10.147.20.7", 24, &err)) << err;
    for (const auto& e : qm::CollectLocalEndpoints(19972)) endpoints.push_back(e.ToString());
    subnets = qm::CollectLanIPv4Subnets();
    prefixes = qm::CollectLanIPv6Prefixes();
    tables.Refresh();
    tap.Close();
  }));

  // IPv6 first; loopback, link-local and tentative addresses left out; the TAP adapter's address is a candidate.
  ASSERT_FALSE(endpoints.empty());
  EXPECT_EQ(endpoints.front(), "[fd00:1:2:3::2]:19972");
  EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), "10.90.1.2:19972"), 1);
  EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), "10.147.20.7:19972"), 1);
  for (const auto& e : endpoints) {
    EXPECT_EQ(e.find("127."), std::string::npos) << e;
    EXPECT_EQ(e.find("fe80"), std::string::npos) << e;
    EXPECT_EQ(e.find("fd00:9::9"), std::string::npos) << e;
  }
  size_t firstV4 = 0;
  while (firstV4 < endpoints.size() && endpoints[firstV4][0] == '[') ++firstV4;
  for (size_t i = firstV4; i < endpoints.size(); ++i) EXPECT_NE(endpoints[i][0], '[') << endpoints[i];

  // Only the physical-looking veth counts as LAN; the system's own adapter does not.
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0].network, 0x0A5A0100u);
  EXPECT_EQ(subnets[0].mask, 0xFFFFFF00u);
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(prefixes[0].length, 64);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, prefixes[0].prefix, text, sizeof text);
  EXPECT_STREQ(text, "fd00:1:2:3::");

  EXPECT_TRUE(tables.IsLanEndpoint(qm::Endpoint::FromIpv4(0x0A5A014D, 9)));   // 10.90.1.77
  EXPECT_FALSE(tables.IsLanEndpoint(qm::Endpoint::FromIpv4(0x0A931409, 9)));  // 10.147.20.9, the overlay
  qm::Endpoint v6;
  ASSERT_TRUE(qm::ParseEndpoint("[fd00:1:2:3::77]:9", v6));
  EXPECT_TRUE(tables.IsLanEndpoint(v6));
}
