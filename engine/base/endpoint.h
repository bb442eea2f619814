// IPv4 and IPv6 text helpers, the Endpoint socket-address type and endpoint lists in JSON.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/json/json_value.h"

namespace qm {

std::string FormatIpv4(uint32_t hostOrder);
// sscanf "%u.%u.%u.%u", each at most 255; text after the fourth number is ignored.
bool ParseIpv4(const std::string& text, uint32_t& hostOrder);
std::string Ipv6ToText(const uint8_t address[16]);
bool IsUsableIpv6Address(const uint8_t address[16]);

struct Endpoint {
  sockaddr_storage address{};
  bool valid = false;

  static Endpoint FromIpv4(uint32_t hostOrderAddress, uint16_t hostOrderPort);
  static Endpoint FromIpv6(const uint8_t address[16], uint16_t hostOrderPort, uint32_t scopeId);
  static Endpoint FromSockaddr(const sockaddr* address, socklen_t length);

  socklen_t SockaddrLength() const;
  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&address); }
  bool IsIpv4() const;
  bool IsIpv6() const;
  uint32_t Ipv4() const;
  uint16_t Port() const;
  bool operator==(const Endpoint& other) const;
  bool operator!=(const Endpoint& other) const { return !(*this == other); }
  bool SameAddress(const Endpoint& other) const;
  std::string ToString() const;
};

// No name resolution ever takes place; on failure the output is untouched.
bool ParseEndpoint(const std::string& text, Endpoint& out);
std::string JoinHostPort(const std::string& host, int port);
JsonValue EndpointListToJson(const std::vector<Endpoint>& list);
std::vector<Endpoint> EndpointListFromJson(const JsonValue& value);
void AddUniqueEndpoint(std::vector<Endpoint>& list, const Endpoint& endpoint);

}  // namespace qm
