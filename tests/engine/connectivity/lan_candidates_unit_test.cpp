// LAN candidates over given adapter lists: virtual adapters, local endpoints, IPv4 subnets, IPv6 prefixes and the
// bounded LAN tables with their lookups.
#include "engine/connectivity/lan_candidates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Builds adapter lists by hand and passes them to the functions that pick local endpoints, LAN
// subnets and LAN prefixes, so no real network interface is needed. The small builders turn text
// into the structures those functions take and return. The last test fills LanTables directly and
// asks it which endpoints lie in a LAN. The builders do not check inet_pton, so a mistyped address
// shows up only as a failed comparison.
platform::AdapterAddress V4(const char* text, int prefix) {
  platform::AdapterAddress a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.address);
  a.prefixLength = prefix;
  return a;
}

platform::AdapterAddress V6(const char* text, int prefix, bool tentative = false) {
  platform::AdapterAddress a;
  a.family = AF_INET6;
  inet_pton(AF_INET6, text, a.address);
  a.prefixLength = prefix;
  a.tentative = tentative;
  return a;
}

// The defaults describe a working Ethernet adapter. The loopback flag has no parameter here, so a
// test that needs it sets it afterwards.
platform::AdapterInfo Adapter(const char* name, const char* kind, std::vector<platform::AdapterAddress> addresses,
                              bool up = true, bool ethernet = true) {
  platform::AdapterInfo a;
  a.name = name;
  a.kind = kind;
  a.up = up;
  a.ethernet = ethernet;
  a.addresses = std::move(addresses);
  return a;
}

// Returns host order, so that masks and sums such as adding i << 8 work on the octets as written.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The address is stored as given, without cutting it to the length. An expected prefix must
// therefore be written with its host bits already zero.
qm::LanIpv6Prefix Prefix(const char* text, int length) {
  qm::LanIpv6Prefix p;
  inet_pton(AF_INET6, text, p.prefix);
  p.length = length;
  return p;
}

qm::Endpoint Ep6(const char* text, uint16_t port) {
  uint8_t a[16];
  inet_pton(AF_INET6, text, a);
  return qm::Endpoint::FromIpv6(a, port, 0);
}

}  // namespace

// Either text can mark an adapter as virtual: VMnet8 by its name with an empty kind, enp3s0 by its
// kind with an ordinary name. The veth kind is the exception and counts as physical, even under a
// name like veth1a2b3c.
TEST(LanCandidates, VirtualAdaptersByDescriptionAndName) {
  struct Case {
    const char* name;
    const char* kind;
    bool isVirtual;
  } cases[] = {
      {"Quelmora", "tun", true},          {"eth0", "", false},
      {"wg0", "wireguard", true},         {"VMware Network Adapter VMnet8", "", true},
      {"vEthernet (Default Switch)", "", true}, {"eth0", "veth", false},
      {"tailscale0", "tun", true},        {"lo", "", false},
      {"enp3s0", "Hyper-V Virtual Ethernet Adapter", true},
      // Linux kinds and the names container and hypervisor tools use.
      {"br0", "bridge", true},            {"tap3", "tun", true},
      {"docker0", "bridge", true},        {"docker_gwbridge", "", true},
      {"virbr0", "", true},               {"vboxnet0", "", true},
      {"vmnet1", "", true},               {"veth1a2b3c", "veth", false},
      {"enp0s31f6", "", false},           {"wlp2s0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::IsVirtualAdapter(Adapter(c.name, c.kind, {})), c.isVirtual) << c.name << " / " << c.kind;
  }
}

TEST(LanCandidates, LocalEndpointsIpv6FirstWithoutLoopbackOrLinkLocal) {
  platform::AdapterInfo lo = Adapter("lo", "", {V4("127.0.0.1", 8), V6("::1", 128)});
  lo.loopback = true;
  std::vector<platform::AdapterInfo> adapters = {
      lo,
      Adapter("eth0", "", {V4("192.168.1.23", 24), V4("169.254.3.4", 16), V6("2001:db8::5", 64),
                           V6("fe80::1", 64), V6("2001:db8::6", 64, true), V6("::ffff:10.0.0.1", 96)}),
      Adapter("Quelmora", "tun", {V4("10.147.20.7", 24), V6("fd00:147::7", 64)}),
      Adapter("eth1", "", {V4("10.0.0.5", 24)}, /*up=*/false),
  };
  // IPv6 addresses of all adapters come before IPv4 ones, although eth0 lists its IPv4 address
  // first; within a family the adapter order stays. The virtual Quelmora adapter is kept here,
  // unlike in the subnet and prefix lists. The tentative, IPv4-mapped and link-local addresses and
  // the adapter that is down drop out.
  std::vector<qm::Endpoint> got = qm::LocalEndpointsOf(adapters, 19972);
  std::vector<std::string> text;
  for (const auto& e : got) text.push_back(e.ToString());
  std::vector<std::string> want = {"[2001:db8::5]:19972", "[fd00:147::7]:19972", "192.168.1.23:19972",
                                   "10.147.20.7:19972"};
  EXPECT_EQ(text, want);
}

TEST(LanCandidates, Ipv4SubnetsOfPhysicalAdaptersOnly) {
  std::vector<platform::AdapterInfo> adapters = {
      Adapter("eth0", "", {V4("192.168.1.23", 24), V4("192.168.1.24", 0), V4("127.0.0.2", 8), V4("169.254.1.1", 16)}),
      Adapter("Quelmora", "tun", {V4("10.147.20.7", 24)}),
      Adapter("VMware Network Adapter VMnet1", "", {V4("172.16.5.1", 24)}),
      Adapter("wg0", "", {V4("10.8.0.2", 24)}, true, /*ethernet=*/false),
      Adapter("wlan0", "", {V4("10.20.30.40", 32), V4("10.9.8.7", 33), V4("172.20.1.9", 12)}),
      Adapter("eth9", "", {V4("10.99.0.1", 16)}, /*up=*/false),
  };
  std::vector<qm::LanIpv4Subnet> got = qm::LanIPv4SubnetsOf(adapters);
  std::vector<qm::LanIpv4Subnet> want = {{Ip("192.168.1.0"), Ip("255.255.255.0")},
                                         {Ip("10.20.30.40"), Ip("255.255.255.255")},
                                         {Ip("10.9.8.0"), Ip("255.255.255.0")},
                                         {Ip("172.16.0.0"), Ip("255.240.0.0")}};
  EXPECT_EQ(got, want);
}

TEST(LanCandidates, Ipv6PrefixesCutToTheShortestLengthOfTheAdapter) {
  std::vector<platform::AdapterInfo> adapters = {
      Adapter("eth0", "", {V6("2001:db8:1:2::5", 64), V6("2001:db8:1:3::9", 48), V6("fe80::5", 64)}),
      Adapter("eth1", "", {V6("2001:db8:abcd:1234::1", 52), V6("2001:db8:77::1", 0)}),
      Adapter("eth2", "", {V6("fe80::9", 64)}),
      Adapter("wireguard0", "", {V6("fd00:77::1", 64)}),
  };
  // Both eth0 addresses are cut to 48 bits, become the same prefix and are listed once. On eth1 a
  // length of 52 keeps the top four bits of the fourth group, so 1234 becomes 1000.
  std::vector<qm::LanIpv6Prefix> got = qm::LanIPv6PrefixesOf(adapters);
  // eth1: shortest usable length is 52 (0 counts as 64).
  std::vector<qm::LanIpv6Prefix> want = {Prefix("2001:db8:1::", 48), Prefix("2001:db8:abcd:1000::", 52),
                                         Prefix("2001:db8:77::", 52)};
  EXPECT_EQ(got, want);
}

TEST(LanTables, BoundedTablesAndLookups) {
  std::vector<qm::LanIpv4Subnet> subnets;
  for (uint32_t i = 0; i < 9; ++i) subnets.push_back({Ip("10.1.0.0") + (i << 8), Ip("255.255.255.0")});
  qm::LanTables tables;
  EXPECT_FALSE(tables.HasLanCandidate({qm::Endpoint::FromIpv4(Ip("10.1.0.5"), 1)}));
  tables.Fill(subnets, {Prefix("2001:db8:abcd:1000::", 52), Prefix("fd00::1", 128)});
  EXPECT_EQ(tables.Ipv4Count(), 8);  // the ninth is not kept
  EXPECT_TRUE(tables.IsLanEndpoint(qm::Endpoint::FromIpv4(Ip("10.1.7.200"), 9)));
  // This address lies in the ninth subnet. A LAN beyond the limit is treated as not local.
  EXPECT_FALSE(tables.IsLanEndpoint(qm::Endpoint::FromIpv4(Ip("10.1.8.1"), 9)));
  EXPECT_FALSE(tables.IsLanEndpoint(qm::Endpoint()));
  // With 52 bits only the first hex digit of the fourth group counts: 1fff still matches 1000,
  // while 2000 does not.
  EXPECT_TRUE(tables.IsLanEndpoint(Ep6("2001:db8:abcd:1fff::9", 5)));
  EXPECT_FALSE(tables.IsLanEndpoint(Ep6("2001:db8:abcd:2000::9", 5)));
  EXPECT_TRUE(tables.IsLanEndpoint(Ep6("fd00::1", 5)));
  EXPECT_FALSE(tables.IsLanEndpoint(Ep6("fd00::2", 5)));
  EXPECT_TRUE(tables.HasLanCandidate({qm::Endpoint(), Ep6("fd00::5", 1), qm::Endpoint::FromIpv4(Ip("10.1.3.3"), 1)}));
  EXPECT_FALSE(tables.HasLanCandidate({qm::Endpoint(), qm::Endpoint::FromIpv4(Ip("10.2.0.1"), 1)}));

  // Twelve equal prefixes still give a count of eight, so Fill does not merge duplicates.
  std::vector<qm::LanIpv6Prefix> many(12, Prefix("fd00::", 64));
  tables.Fill({}, many);
  EXPECT_EQ(tables.Ipv4Count(), 0);
  EXPECT_EQ(tables.Ipv6Count(), 8);
  EXPECT_FALSE(tables.IsLanEndpoint(qm::Endpoint::FromIpv4(Ip("10.1.0.5"), 1)));
}
