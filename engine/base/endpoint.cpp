// Endpoint text forms and comparisons.
#include "engine/base/endpoint.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm {

std::string FormatIpv4(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

bool ParseIpv4(const std::string& text, uint32_t& hostOrder) {
  // Four numbers read as scanf's %u would, but a number too large for its type is refused, never wrapped
  // ("4294967297.0.0.1" is no 1.0.0.1).
  const char* p = text.c_str();
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    char* end = nullptr;
    // strtoul sets errno only on overflow and never clears it, so a stale ERANGE would refuse a
    // good number.
    errno = 0;
    const unsigned long part = std::strtoul(p, &end, 10);
    if (end == p || errno == ERANGE || part > 255) return false;
    value = value << 8 | static_cast<uint32_t>(part);
    p = end;
  }
  // Stored only after all four numbers are accepted, so a failed parse leaves the caller's value
  // as it was.
  hostOrder = value;
  return true;
}

namespace {

// A port as atoi reads it (leading blanks, a sign, the digits up to the first other byte), but without atoi's
// wrap-around: anything beyond the int range reads as out of range ("4294967376" is no port 80).
int ReadPort(const char* text) {
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  // Text without digits reads as 0 and passes here; ParseEndpoint refuses it with its own lower
  // bound of 1.
  if (errno == ERANGE || v < 0 || v > 65535) return -1;
  return static_cast<int>(v);
}

}  // namespace

std::string Ipv6ToText(const uint8_t address[16]) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, address, buf, sizeof buf)) return {};
  return buf;
}

// Refuses the addresses that cannot name a remote peer by themselves. Unique local addresses
// (fc00::/7) pass.
bool IsUsableIpv6Address(const uint8_t a[16]) {
  static const uint8_t kZero[16] = {};
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kZero, 16) == 0 || std::memcmp(a, kLoopback, 16) == 0) return false;
  // Multicast, ff00::/8.
  if (a[0] == 0xFF) return false;
  // The top bit of the second byte covers fe80 to feff, so both link-local (fe80::/10) and the old
  // site-local range (fec0::/10) are refused.
  if (a[0] == 0xFE && (a[1] & 0x80)) return false;
  // IPv4-mapped addresses (::ffff:a.b.c.d): ten zero bytes, then two of 0xFF.
  if (std::memcmp(a, kZero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF) return false;
  return true;
}

Endpoint Endpoint::FromIpv4(uint32_t hostOrderAddress, uint16_t hostOrderPort) {
  Endpoint e;
  auto* sin = reinterpret_cast<sockaddr_in*>(&e.address);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(hostOrderPort);
  sin->sin_addr.s_addr = htonl(hostOrderAddress);
  e.valid = true;
  return e;
}

// The 16 address bytes are already in network order and are copied as they are; only the port is
// swapped.
Endpoint Endpoint::FromIpv6(const uint8_t address[16], uint16_t hostOrderPort, uint32_t scopeId) {
  Endpoint e;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.address);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(hostOrderPort);
  sin6->sin6_flowinfo = 0;
  std::memcpy(&sin6->sin6_addr, address, 16);
  sin6->sin6_scope_id = scopeId;
  e.valid = true;
  return e;
}

// A null or empty input gives an invalid endpoint. Otherwise the copy is capped at the size of the
// storage, and the result is valid only when the family is IPv4 or IPv6 and enough bytes came for
// its structure: an AF_INET6 address cut to 16 bytes stays invalid.
Endpoint Endpoint::FromSockaddr(const sockaddr* address, socklen_t length) {
  Endpoint e;
  if (!address || length <= 0) return e;
  size_t n = std::min<size_t>(static_cast<size_t>(length), sizeof e.address);
  std::memcpy(&e.address, address, n);
  e.valid = (e.address.ss_family == AF_INET && n >= sizeof(sockaddr_in)) ||
            (e.address.ss_family == AF_INET6 && n >= sizeof(sockaddr_in6));
  return e;
}

// Goes by the family alone, not by `valid`; a default endpoint has family 0 and gives length 0.
socklen_t Endpoint::SockaddrLength() const {
  if (address.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (address.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

bool Endpoint::IsIpv4() const { return valid && address.ss_family == AF_INET; }
bool Endpoint::IsIpv6() const { return valid && address.ss_family == AF_INET6; }

uint32_t Endpoint::Ipv4() const {
  if (!IsIpv4()) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
}

uint16_t Endpoint::Port() const {
  if (IsIpv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (IsIpv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// An invalid endpoint equals nothing, not even itself. Families must match too, so an IPv4 address
// differs from its IPv4-mapped IPv6 form.
bool Endpoint::SameAddress(const Endpoint& other) const {
  if (!valid || !other.valid || address.ss_family != other.address.ss_family) return false;
  if (IsIpv4()) return Ipv4() == other.Ipv4();
  if (IsIpv6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.address);
    // The scope counts as part of the address: the same link-local address on two interfaces is
    // two different peers.
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_scope_id == b->sin6_scope_id;
  }
  return false;
}

bool Endpoint::operator==(const Endpoint& other) const { return SameAddress(other) && Port() == other.Port(); }

// The IPv6 form is bracketed so that the port's colon stands apart from those of the address. The
// scope id is not written, so it does not survive a trip through text; an invalid endpoint gives
// the empty string.
std::string Endpoint::ToString() const {
  char buf[80];
  if (IsIpv6()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::snprintf(buf, sizeof buf, "[%s]:%u", Ipv6ToText(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)).c_str(),
                  static_cast<unsigned>(Port()));
    return buf;
  }
  if (IsIpv4()) {
    std::snprintf(buf, sizeof buf, "%s:%u", FormatIpv4(Ipv4()).c_str(), static_cast<unsigned>(Port()));
    return buf;
  }
  return {};
}

// Accepts "[v6]:port", "v4:port" and a bare "v6:port". `out` is assigned only once both host and
// port have been accepted.
bool ParseEndpoint(const std::string& text, Endpoint& out) {
  if (text.empty()) return false;
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    std::string host = text.substr(1, close - 1);
    int port = ReadPort(text.c_str() + close + 2);
    if (port < 1 || port > 65535) return false;
    // A zone such as "%eth0" is cut off because inet_pton does not take one; the endpoint then
    // gets scope 0.
    size_t pct = host.find('%');
    if (pct != std::string::npos) host.resize(pct);
    uint8_t a6[16];
    if (inet_pton(AF_INET6, host.c_str(), a6) != 1) return false;
    out = Endpoint::FromIpv6(a6, static_cast<uint16_t>(port), 0);
    return true;
  }
  // The last colon parts host and port, so an unbracketed "fe80::1:80" reads as fe80::1 with port
  // 80.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = ReadPort(text.c_str() + colon + 1);
  if (port < 1 || port > 65535) return false;
  uint32_t v4 = 0;
  if (ParseIpv4(host, v4)) {
    out = Endpoint::FromIpv4(v4, static_cast<uint16_t>(port));
    return true;
  }
  uint8_t a6[16];
  if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), a6) == 1) {
    out = Endpoint::FromIpv6(a6, static_cast<uint16_t>(port), 0);
    return true;
  }
  return false;
}

// Brackets only a host that holds a colon and has no bracket yet: "::1" and 80 give "[::1]:80",
// while "[::1]" and plain names stay as they are.
std::string JoinHostPort(const std::string& host, int port) {
  std::string portText = std::to_string(port);
  if (!host.empty() && host[0] != '[' && host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
  return host + ":" + portText;
}

// Keeps the order and length of the list; an invalid endpoint becomes an empty string, which
// EndpointListFromJson drops again.
JsonValue EndpointListToJson(const std::vector<Endpoint>& list) {
  JsonValue arr = JsonValue::MakeArray();
  for (const Endpoint& e : list) arr.Push(JsonValue(e.ToString()));
  return arr;
}

// Entries that do not parse are skipped, so the result can be shorter than the array and its
// indexes need not match.
std::vector<Endpoint> EndpointListFromJson(const JsonValue& value) {
  std::vector<Endpoint> out;
  if (!value.IsArray()) return out;
  for (size_t i = 0; i < value.Size(); ++i) {
    Endpoint e;
    if (ParseEndpoint(value.At(i).AsString(), e)) out.push_back(e);
  }
  return out;
}

// Compares address, scope and port by a linear scan, and appends at the end so that the existing
// order stays.
void AddUniqueEndpoint(std::vector<Endpoint>& list, const Endpoint& endpoint) {
  for (const Endpoint& e : list) {
    if (e == endpoint) return;
  }
  list.push_back(endpoint);
}

}  // namespace qm
