// The machine's network adapters with their unicast addresses, and the IPv4 default gateway, read from the
// kernel (rtnetlink) of the calling thread's network namespace.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct AdapterAddress {
  int family = 0;             // AF_INET or AF_INET6
  uint8_t address[16] = {};   // IPv4 in the first 4 bytes (network order), IPv6 all 16
  int prefixLength = 0;       // on-link prefix length
  uint32_t scopeId = 0;       // interface index for IPv6 link-local addresses, else 0
  bool tentative = false;     // IPv6 duplicate-address detection still running
  bool duplicate = false;     // IPv6 duplicate-address detection failed
};

struct AdapterInfo {
  int index = 0;
  std::string name;                       // interface name (the adapter's friendly name)
  std::string kind;                       // link kind ("veth", "bridge", "tun", "wireguard"; empty for hardware)
  bool up = false;                        // administratively up and running
  bool loopback = false;
  bool ethernet = false;                  // Ethernet framing (wired, Wi-Fi and Ethernet-like virtual links)
  std::vector<uint8_t> hardwareAddress;   // empty when the link has none
  std::vector<AdapterAddress> addresses;  // in the kernel's order
};

// Every adapter in index order. False (with an English reason) when the kernel could not be asked.
bool ListAdapters(std::vector<AdapterInfo>* adapters, std::string* error);

// Next hop of the main table's IPv4 default route with the lowest metric (host byte order). False when the table
// could not be read or holds no default route with a gateway.
bool DefaultGatewayIpv4(uint32_t* hostOrderGateway);

}  // namespace platform
