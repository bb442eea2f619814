// Local candidate endpoints and LAN tables from the kernel's adapter list.
#include "engine/connectivity/lan_candidates.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace qm {
namespace {

// In this order; matched as substrings of "<description> <friendly name>" in lower case.
const char* const kVirtualWords[] = {"tap-windows", "wintun",     "zerotier", "tailscale", "vethernet",
                                     "vmware",      "virtualbox", "hyper-v",  "km-test",   "loopback",
                                     "npcap",       "openvpn",    "wireguard", "quelmora"};

// Compared with the start of the interface name alone, so "docker0" matches while "mydocker" does
// not.
const char* const kVirtualNamePrefixes[] = {"docker", "virbr", "vboxnet", "vmnet"};

uint32_t Ipv4Of(const platform::AdapterAddress& a) {
  return static_cast<uint32_t>(a.address[0]) << 24 | a.address[1] << 16 | a.address[2] << 8 | a.address[3];
}

bool SkippedIpv4(uint32_t a) { return (a >> 24) == 127 || (a >> 16) == 0xA9FE; }

bool UsableIpv6(const platform::AdapterAddress& a) {
  return !a.tentative && !a.duplicate && IsUsableIpv6Address(a.address);
}

bool PhysicalLan(const platform::AdapterInfo& adapter) {
  return adapter.up && adapter.ethernet && !adapter.loopback && !IsVirtualAdapter(adapter);
}

// Zeroes the bits after the first `length` ones. For length 60, full is 7 and rest is 4, so byte 7
// is masked with 0xF0 and bytes 8 to 15 are cleared; for 128, full is 16 and nothing changes.
void CutPrefix(uint8_t bytes[16], int length) {
  int full = length / 8;
  int rest = length % 8;
  if (full < 16) {
    if (rest) {
      bytes[full] &= static_cast<uint8_t>(0xFF << (8 - rest));
      ++full;
    }
    std::memset(bytes + full, 0, 16 - static_cast<size_t>(full));
  }
}

}  // namespace

// Compares all 16 bytes, which works only because CutPrefix has zeroed the host bits; otherwise
// two addresses of one /64 would count as different prefixes.
bool LanIpv6Prefix::operator==(const LanIpv6Prefix& o) const {
  return length == o.length && std::memcmp(prefix, o.prefix, 16) == 0;
}

bool IsVirtualAdapter(const platform::AdapterInfo& adapter) {
  // Linux's own virtual kinds and the names its container and hypervisor tools give their adapters; a veth (a
  // namespace's or container's wire to the outside) is the machine's path to a LAN and stays.
  std::string lowerName = adapter.name;
  for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (adapter.kind == "bridge" || adapter.kind == "tun") return true;
  for (const char* prefix : kVirtualNamePrefixes) {
    if (lowerName.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  // Kind and name are joined with a blank, so one search covers both and a missing part leaves no
  // stray separator.
  std::string text;
  if (!adapter.kind.empty()) text = adapter.kind;
  if (!adapter.name.empty()) {
    if (!text.empty()) text += ' ';
    text += adapter.name;
  }
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kVirtualWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Virtual adapters stay in here, unlike in the subnet and prefix lists, which go through
// PhysicalLan. Two lists are filled side by side so that the order by family holds even when an
// adapter mixes both.
std::vector<Endpoint> LocalEndpointsOf(const std::vector<platform::AdapterInfo>& adapters, uint16_t udpPort) {
  std::vector<Endpoint> v6, v4;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback) continue;
    for (const auto& a : adapter.addresses) {
      if (a.family == AF_INET) {
        uint32_t ip = Ipv4Of(a);
        if (!SkippedIpv4(ip)) v4.push_back(Endpoint::FromIpv4(ip, udpPort));
      } else if (a.family == AF_INET6 && UsableIpv6(a)) {
        v6.push_back(Endpoint::FromIpv6(a.address, udpPort, a.scopeId));
      }
    }
  }
  v6.insert(v6.end(), v4.begin(), v4.end());
  return v6;
}

std::vector<LanIpv4Subnet> LanIPv4SubnetsOf(const std::vector<platform::AdapterInfo>& adapters) {
  std::vector<LanIpv4Subnet> out;
  for (const auto& adapter : adapters) {
    if (!PhysicalLan(adapter)) continue;
    for (const auto& a : adapter.addresses) {
      if (a.family != AF_INET) continue;
      uint32_t ip = Ipv4Of(a);
      if (SkippedIpv4(ip)) continue;
      int len = a.prefixLength;
      // For length 24, 0xFFFFFFFF >> 24 is 0xFF and its inverse is 0xFFFFFF00. Length 32 has its
      // own branch because shifting a 32-bit value by 32 is undefined.
      uint32_t mask = len >= 1 && len <= 31 ? ~(0xFFFFFFFFu >> len) : len == 32 ? 0xFFFFFFFFu : kLanFallbackMask;
      LanIpv4Subnet s{ip & mask, mask};
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

std::vector<LanIpv6Prefix> LanIPv6PrefixesOf(const std::vector<platform::AdapterInfo>& adapters) {
  std::vector<LanIpv6Prefix> out;
  for (const auto& adapter : adapters) {
    if (!PhysicalLan(adapter)) continue;
    // One prefix length per adapter: the shortest of its usable addresses.
    int length = 0;
    // Tells "no address yet" apart from a real length; without it the minimum would start from 0
    // and stay there.
    bool any = false;
    for (const auto& a : adapter.addresses) {
      if (a.family != AF_INET6 || !UsableIpv6(a)) continue;
      int p = a.prefixLength < 1 || a.prefixLength > 128 ? kLanFallbackIpv6Prefix : a.prefixLength;
      length = any ? std::min(length, p) : p;
      any = true;
    }
    if (!any) continue;
    // A second pass is needed because the shortest length is known only after all addresses were
    // seen. An adapter with a /128 and a /64 address yields /64 prefixes for both, and these merge
    // when their first 64 bits agree.
    for (const auto& a : adapter.addresses) {
      if (a.family != AF_INET6 || !UsableIpv6(a)) continue;
      LanIpv6Prefix p;
      std::memcpy(p.prefix, a.address, 16);
      CutPrefix(p.prefix, length);
      p.length = length;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

std::vector<Endpoint> CollectLocalEndpoints(uint16_t udpPort) {
  std::vector<platform::AdapterInfo> adapters;
  if (!platform::ListAdapters(&adapters, nullptr)) return {};
  return LocalEndpointsOf(adapters, udpPort);
}

std::vector<LanIpv4Subnet> CollectLanIPv4Subnets() {
  std::vector<platform::AdapterInfo> adapters;
  if (!platform::ListAdapters(&adapters, nullptr)) return {};
  return LanIPv4SubnetsOf(adapters);
}

std::vector<LanIpv6Prefix> CollectLanIPv6Prefixes() {
  std::vector<platform::AdapterInfo> adapters;
  if (!platform::ListAdapters(&adapters, nullptr)) return {};
  return LanIPv6PrefixesOf(adapters);
}

// One listing feeds both tables, so they describe the same moment. If the listing fails, both end
// up empty rather than keeping subnets of a LAN the machine may have left.
void LanTables::Refresh() {
  std::vector<platform::AdapterInfo> adapters;
  if (!platform::ListAdapters(&adapters, nullptr)) adapters.clear();
  Fill(LanIPv4SubnetsOf(adapters), LanIPv6PrefixesOf(adapters));
}

// Resetting the counts is what empties the tables: old entries stay in the arrays, so readers must
// stop at the count. Entries past kLanTableEntries are dropped, and earlier adapters therefore
// win.
void LanTables::Fill(const std::vector<LanIpv4Subnet>& subnets, const std::vector<LanIpv6Prefix>& prefixes) {
  ipv4Count_ = 0;
  for (const auto& s : subnets) {
    if (ipv4Count_ == kLanTableEntries) break;
    ipv4_[ipv4Count_++] = s;
  }
  ipv6Count_ = 0;
  for (const auto& p : prefixes) {
    if (ipv6Count_ == kLanTableEntries) break;
    ipv6_[ipv6Count_++] = p;
  }
}

bool LanTables::IsLanIPv4(uint32_t a) const {
  for (int i = 0; i < ipv4Count_; ++i) {
    if ((a & ipv4_[i].mask) == ipv4_[i].network) return true;
  }
  return false;
}

bool LanTables::IsLanIPv6(const uint8_t a[16]) const {
  for (int i = 0; i < ipv6Count_; ++i) {
    const LanIpv6Prefix& p = ipv6_[i];
    int len = p.length;
    // A zero length would compare no bits and so match every address.
    if (len <= 0) continue;
    // Also keeps lengths above 128 out of the byte comparison below, which would otherwise run
    // past the 16 bytes.
    if (len >= 128) {
      if (std::memcmp(a, p.prefix, 16) == 0) return true;
      continue;
    }
    // Whole bytes are compared first, then the leading bits of the next one: /60 compares 7 bytes
    // and the upper half of byte 7.
    int full = len / 8, rest = len % 8;
    if (std::memcmp(a, p.prefix, static_cast<size_t>(full)) != 0) continue;
    if (rest) {
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((a[full] & mask) != (p.prefix[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

bool LanTables::IsLanEndpoint(const Endpoint& e) const {
  if (!e.valid) return false;
  if (e.IsIpv4()) return IsLanIPv4(e.Ipv4());
  if (e.IsIpv6()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&e.address);
    return IsLanIPv6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr));
  }
  return false;
}

bool LanTables::HasLanCandidate(const std::vector<Endpoint>& candidates) const {
  if (ipv4Count_ == 0 && ipv6Count_ == 0) return false;
  for (const auto& c : candidates) {
    if (c.valid && IsLanEndpoint(c)) return true;
  }
  return false;
}

}  // namespace qm
