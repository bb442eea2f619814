// Ethernet, IPv4 and ARP helpers of the TUN data path.
#include "engine/adapter/ethernet_frame.h"

#include <cstring>

namespace qm {

namespace {

void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void DeriveMac(uint32_t hostOrderIp, uint8_t mac[6]) {
  mac[0] = 0x02;
  mac[1] = 0;
  mac[2] = 0;
  mac[3] = 0;
  mac[4] = static_cast<uint8_t>(hostOrderIp >> 8);
  mac[5] = static_cast<uint8_t>(hostOrderIp);
}

bool IsOtherOverlayPort(uint16_t port) { return port == kOtherOverlayPortA || port == kOtherOverlayPortB; }

// Leaves out untouched on failure. On success the view points into the packet, which must outlive
// it, and length is the caller's byte count, not the header's total-length field.
bool ParseIpv4Packet(const uint8_t* packet, size_t length, Ipv4View& out) {
  if (!packet || length < kIpv4MinHeaderBytes) return false;
  if ((packet[0] >> 4) != 4) return false;
  // The low nibble counts 4-byte words: 0x45 gives 5 × 4 = 20 bytes.
  size_t headerLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (headerLength < kIpv4MinHeaderBytes || headerLength > length) return false;
  out.data = packet;
  out.length = length;
  out.headerLength = headerLength;
  out.protocol = packet[9];
  out.source = ReadBe32(packet + 12);
  out.destination = ReadBe32(packet + 16);
  // The low 13 bits of bytes 6..7 are the fragment offset in units of 8 bytes.
  out.firstFragment = (ReadBe16(packet + 6) & 0x1FFF) == 0;
  return true;
}

// With a 20-byte header at least 24 bytes are needed, which covers both ports but not the rest of
// the TCP or UDP header.
bool Ipv4View::HasPorts() const {
  return (protocol == kIpProtocolTcp || protocol == kIpProtocolUdp) && firstFragment && length >= headerLength + 4;
}

uint16_t Ipv4View::SourcePort() const { return ReadBe16(data + headerLength); }
uint16_t Ipv4View::DestinationPort() const { return ReadBe16(data + headerLength + 2); }

bool IsIpv4Broadcast(uint32_t d, uint32_t overlayNet, uint32_t overlayMask) {
  if (d == 0xFFFFFFFFu) return true;
  return overlayMask != 0 && d == (overlayNet | ~overlayMask);
}

// The EtherType isn't tested here, so the caller has to pick out ARP frames first.
bool ParseArpRequest(const uint8_t* frame, size_t length, ArpRequest& out) {
  if (!frame || length < kArpFrameBytes) return false;
  const uint8_t* arp = frame + kEthernetHeaderBytes;
  // Accepts only Ethernet hardware, IPv4 addresses, lengths 6 and 4, and operation 1, which fixes
  // the offsets read below.
  if (ReadBe16(arp) != 1 || ReadBe16(arp + 2) != kEtherTypeIpv4 || arp[4] != 6 || arp[5] != 4 ||
      ReadBe16(arp + 6) != 1) {
    return false;
  }
  // Offsets count from the frame's start: 14 bytes of Ethernet header plus 8 give the sender's MAC
  // at 22.
  std::memcpy(out.requesterMac, frame + 22, 6);
  out.requesterIp = ReadBe32(frame + 28);
  out.targetIp = ReadBe32(frame + 38);
  return true;
}

// The request holds copies of its fields, so out may be the very buffer it was parsed from.
void BuildArpReply(const ArpRequest& request, const uint8_t adapterMac[6], uint8_t out[kArpFrameBytes]) {
  uint8_t derived[6];
  DeriveMac(request.targetIp, derived);
  std::memcpy(out, request.requesterMac, 6);
  std::memcpy(out + 6, adapterMac, 6);
  WriteBe16(out + 12, kEtherTypeArp);
  uint8_t* arp = out + kEthernetHeaderBytes;
  WriteBe16(arp, 1);
  WriteBe16(arp + 2, kEtherTypeIpv4);
  arp[4] = 6;
  arp[5] = 4;
  WriteBe16(arp + 6, 2);
  // The requester caches this sender address, not the Ethernet source above.
  std::memcpy(arp + 8, derived, 6);
  WriteBe32(arp + 14, request.targetIp);
  std::memcpy(arp + 18, request.requesterMac, 6);
  WriteBe32(arp + 24, request.requesterIp);
}

void BuildTunEthernetHeader(const uint8_t* ipv4Packet, const uint8_t adapterMac[6], uint32_t overlayNet,
                            uint32_t overlayMask, uint8_t out[kEthernetHeaderBytes]) {
  uint32_t destination = ReadBe32(ipv4Packet + 16);
  if (IsIpv4Broadcast(destination, overlayNet, overlayMask)) {
    std::memset(out, 0xFF, 6);
  } else {
    std::memcpy(out, adapterMac, 6);
  }
  // Writes the same bytes as DeriveMac for the packet's source address, so the sender's MAC agrees
  // with the one BuildArpReply announces. Change both together.
  out[6] = 0x02;
  out[7] = 0;
  out[8] = 0;
  out[9] = 0;
  out[10] = ipv4Packet[14];
  out[11] = ipv4Packet[15];
  WriteBe16(out + 12, kEtherTypeIpv4);
}

const char* IcmpTypeName(uint8_t type) {
  switch (type) {
    case 0:
      return "回显应答";
    case 3:
      return "不可达";
    case 4:
      return "源抑制";
    case 5:
      return "重定向";
    case 8:
      return "回显请求";
    case 1:
    case 2:
    case 6:
    case 7:
      return "?";
    default:
      // Callers must check for null before using the name as a string.
      return nullptr;
  }
}

}  // namespace qm
