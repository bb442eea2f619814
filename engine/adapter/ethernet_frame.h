// Ethernet, IPv4 and ARP helpers of the TUN data path: the derived member MAC, the IPv4 header view with its port
// fields, broadcast tests and the building of ARP answers and Ethernet headers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/adapter/tun_constants.h"

namespace qm {

// The MAC under which the member with that overlay address appears on the adapter: 02:00:00:00:c:d.
void DeriveMac(uint32_t hostOrderIp, uint8_t mac[6]);
// True for the UDP ports of other overlay software (9993 and 59100).
bool IsOtherOverlayPort(uint16_t port);

// The fields of an IPv4 packet the filters read. Parsing checks only what the TUN path needs: at least 20
// bytes, version 4, and a header length of 20 bytes up to the packet's length.
struct Ipv4View {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t headerLength = 0;
  uint8_t protocol = 0;
  uint32_t source = 0;       // host order
  uint32_t destination = 0;  // host order
  // Fragment offset 0: the packet starts its datagram, so a TCP or UDP header follows the IP header. Later
  // fragments carry payload bytes where the ports would be and are never read for ports.
  bool firstFragment = true;

  // TCP or UDP with the two port fields inside the packet and in its first fragment.
  bool HasPorts() const;
  // Only meaningful when HasPorts(); big-endian on the wire.
  uint16_t SourcePort() const;
  uint16_t DestinationPort() const;
  // The byte after the IP header (the ICMP type), when there is one.
  bool HasFirstPayloadByte() const { return length >= headerLength + 1; }
  uint8_t FirstPayloadByte() const { return data[headerLength]; }
};

bool ParseIpv4Packet(const uint8_t* packet, size_t length, Ipv4View& out);

// 255.255.255.255, or the subnet's broadcast address when a subnet is known (mask not 0).
bool IsIpv4Broadcast(uint32_t hostOrderDestination, uint32_t overlayNet, uint32_t overlayMask);

// An ARP request (IPv4 over Ethernet, operation 1) read from a frame of at least 42 bytes.
struct ArpRequest {
  uint8_t requesterMac[6] = {};
  uint32_t requesterIp = 0;  // host order
  uint32_t targetIp = 0;     // host order
};
bool ParseArpRequest(const uint8_t* frame, size_t length, ArpRequest& out);
// The 42-byte answer telling the requester that the target address has its derived MAC; the Ethernet source is
// the adapter's own MAC.
void BuildArpReply(const ArpRequest& request, const uint8_t adapterMac[6], uint8_t out[kArpFrameBytes]);

// Ethernet header for an IPv4 packet written to the adapter: broadcast destinations go to FF:FF:FF:FF:FF:FF,
// everything else to the adapter's own MAC; the source is the derived MAC of the packet's source address (its
// last two bytes are bytes 14 and 15 of the IPv4 header). The packet must hold at least 20 bytes.
void BuildTunEthernetHeader(const uint8_t* ipv4Packet, const uint8_t adapterMac[6], uint32_t overlayNet,
                            uint32_t overlayMask, uint8_t out[kEthernetHeaderBytes]);

// Name of an ICMP type for the TUN log: 0 "回显应答", 3 "不可达", 4 "源抑制", 5 "重定向", 8 "回显请求", "?" for
// 1, 2, 6 and 7, and null from 9 up (those get no name).
const char* IcmpTypeName(uint8_t type);

inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace qm
