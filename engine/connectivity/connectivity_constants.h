// Numbers of the LAN tables and of the NAT-PMP port mapping.
#pragma once

namespace qm {

// Entries kept in each LAN table of a network (IPv4 subnets, IPv6 prefixes).
inline constexpr int kLanTableEntries = 8;
// Mask used when an IPv4 address reports an on-link prefix length of 0 or above 32: a /24.
inline constexpr unsigned kLanFallbackMask = 0xFFFFFF00u;
// IPv6 prefix length assumed when an address reports one outside 1..128.
inline constexpr int kLanFallbackIpv6Prefix = 64;

// NAT-PMP (RFC 6886): the gateway's UDP port.
inline constexpr int kNatPmpPort = 5351;
// Wait for each answer (ms); three waits at most, so a silent gateway costs about 1.8 s.
inline constexpr int kNatPmpReceiveTimeoutMs = 600;
// Mapping requests sent before giving up.
inline constexpr int kNatPmpMappingAttempts = 2;
// Largest answer read; real answers are 12 or 16 bytes.
inline constexpr int kNatPmpReceiveBytes = 64;

}  // namespace qm
