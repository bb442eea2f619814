// The machine's own candidate endpoints, the LAN subnets of its physical adapters, and the per-network LAN
// tables that recognise members on the same LAN.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/base/endpoint.h"
#include "engine/connectivity/connectivity_constants.h"
#include "platform/adapter_list.h"

namespace qm {

struct LanIpv4Subnet {
  uint32_t network = 0;  // host byte order
  uint32_t mask = 0;     // host byte order
  bool operator==(const LanIpv4Subnet& o) const { return network == o.network && mask == o.mask; }
};

struct LanIpv6Prefix {
  uint8_t prefix[16] = {};  // bits beyond the length are zero
  int32_t length = 0;
  bool operator==(const LanIpv6Prefix& o) const;
};

// Adapters of this and other overlay or VPN software and of virtual machines, by words in the adapter's
// description (its link kind) and friendly name (its interface name).
bool IsVirtualAdapter(const platform::AdapterInfo& adapter);

// Every usable address of every active adapter with the node's UDP port: IPv6 endpoints first, then IPv4, each
// in adapter and address order. Empty when the adapters cannot be listed.
std::vector<Endpoint> CollectLocalEndpoints(uint16_t udpPort);
// Subnets and prefixes of the physical (Ethernet and Wi-Fi) adapters that are up, without duplicates.
std::vector<LanIpv4Subnet> CollectLanIPv4Subnets();
std::vector<LanIpv6Prefix> CollectLanIPv6Prefixes();

// The same over a given adapter list.
std::vector<Endpoint> LocalEndpointsOf(const std::vector<platform::AdapterInfo>& adapters, uint16_t udpPort);
std::vector<LanIpv4Subnet> LanIPv4SubnetsOf(const std::vector<platform::AdapterInfo>& adapters);
std::vector<LanIpv6Prefix> LanIPv6PrefixesOf(const std::vector<platform::AdapterInfo>& adapters);

// A network's LAN tables, rebuilt together from the first entries of the collectors. The network guards them
// with its mutex: rebuilds and lookups run with it held.
class LanTables {
 public:
  // RefreshLanTables: clears both tables and fills them from the machine's adapters.
  void Refresh();
  void Fill(const std::vector<LanIpv4Subnet>& subnets, const std::vector<LanIpv6Prefix>& prefixes);

  bool IsLanEndpoint(const Endpoint& endpoint) const;
  bool IsLanIPv4(uint32_t hostOrderAddress) const;
  bool IsLanIPv6(const uint8_t address[16]) const;
  // Some valid candidate is a LAN endpoint (false while both tables are empty).
  bool HasLanCandidate(const std::vector<Endpoint>& candidates) const;

  int Ipv4Count() const { return ipv4Count_; }
  int Ipv6Count() const { return ipv6Count_; }
  const LanIpv4Subnet& Ipv4At(int i) const { return ipv4_[i]; }
  const LanIpv6Prefix& Ipv6At(int i) const { return ipv6_[i]; }

 private:
  LanIpv4Subnet ipv4_[kLanTableEntries];
  int ipv4Count_ = 0;
  LanIpv6Prefix ipv6_[kLanTableEntries];
  int ipv6Count_ = 0;
};

}  // namespace qm
