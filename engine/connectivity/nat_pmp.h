// NAT-PMP (RFC 6886) UDP port mapping on the default gateway, and the tick's one-time mapping for a network.
#pragma once
#include <cstdint>
#include <string>

#include "engine/base/endpoint.h"
#include "engine/connectivity/connectivity_constants.h"

namespace qm {

struct NatPmpResult {
  bool ok = false;                // a mapping was granted
  std::string method = "NAT-PMP";
  uint32_t publicIp = 0;          // host byte order, 0 when unknown
  uint16_t externalPort = 0;      // 0 when none
  std::string error;              // empty when none
};

struct NatPmpOptions {
  // Gateway to ask (host byte order); 0 takes the next hop of the IPv4 default route.
  uint32_t gateway = 0;
  uint16_t gatewayPort = kNatPmpPort;
};

// Asks the gateway for its public address and for a UDP mapping of `port` for `lifetimeSec` seconds. The socket
// is connected to the gateway, so answers from any other address never reach it. Blocks up to about 1.8 s.
NatPmpResult NatPmpMapUdp(uint16_t port, uint32_t lifetimeSec, const NatPmpOptions& options = {});

struct NatPmpOutcome {
  bool attempted = false;   // enabled and a UDP port to map
  bool mapped = false;      // the network's natPmpMapped is to be set
  Endpoint publicEndpoint;  // valid when both the public address and the external port are known
};

// The mapping the node's tick asks for once per network: nothing when switched off or without a UDP port;
// otherwise the request and its log line. The caller stores the public endpoint on the node and sets the
// network's natPmpMapped under its mutex.
NatPmpOutcome MapPortNatPmp(bool natPmpEnabled, uint16_t udpPort, int natPmpLeaseSec,
                            const NatPmpOptions& options = {});

}  // namespace qm
