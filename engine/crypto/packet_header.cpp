// Parsing and building the engine's datagram header.
#include "engine/crypto/packet_header.h"

#include <cstring>

namespace qm {
namespace {

// Turns the 24-byte datagram header into fields and back with byte shifts, so the little-endian
// layout holds whatever the host's byte order or the buffer's alignment. Received data goes
// through ParsePacket, which checks first, then copies the header and decodes that copy. Outgoing
// data goes through BuildPacket, which sizes the buffer and has WritePacketHeader fill its front.
// Nothing is kept between calls.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The low byte goes first: 0x1234 is written as 34 12.
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// A value outside the enum matches none of the four, so an unknown type counts as not sealed.
bool IsSealedPacketType(PacketType type) {
  return type == PacketType::Data || type == PacketType::Probe || type == PacketType::ProbeReply ||
         type == PacketType::IdleClose;
}

void DecodePacketHeader(const uint8_t bytes[kPacketHeaderSize], PacketHeader& header) {
  header.magic[0] = bytes[0];
  header.magic[1] = bytes[1];
  header.version = bytes[2];
  // The cast keeps whatever byte arrived, so an unknown type reaches the caller unchanged.
  header.type = static_cast<PacketType>(bytes[3]);
  header.network = ReadU16(bytes + 4);
  std::memcpy(header.source.bytes, bytes + 6, 5);
  std::memcpy(header.destination.bytes, bytes + 11, 5);
  header.counter = ReadU32(bytes + 16);
  header.length = ReadU16(bytes + 20);
  header.flags = ReadU16(bytes + 22);
}

bool ParsePacket(const uint8_t* data, size_t length, ParsedPacket& out) {
  if (data == nullptr || length < kPacketHeaderSize) return false;
  if (data[0] != 'Q' || data[1] != 'M' || data[2] != kPacketVersion) return false;
  const size_t payloadLength = ReadU16(data + 20);
  // The sum is taken in size_t, so a declared 65535 cannot wrap. In a datagram of 100 bytes a
  // declared length of 76 passes and 77 is refused.
  if (payloadLength + kPacketHeaderSize > length) return false;
  std::memcpy(out.headerBytes, data, kPacketHeaderSize);
  DecodePacketHeader(out.headerBytes, out.header);
  out.payload = data + kPacketHeaderSize;
  out.payloadLength = payloadLength;
  return true;
}

void WritePacketHeader(uint8_t out[kPacketHeaderSize], PacketType type, uint16_t network, const NodeAddress& source,
                       const NodeAddress& destination, uint32_t counter, uint16_t length, uint16_t flags) {
  out[0] = 'Q';
  out[1] = 'M';
  out[2] = kPacketVersion;
  out[3] = static_cast<uint8_t>(type);
  WriteU16(out + 4, network);
  std::memcpy(out + 6, source.bytes, 5);
  std::memcpy(out + 11, destination.bytes, 5);
  WriteU32(out + 16, counter);
  WriteU16(out + 20, length);
  WriteU16(out + 22, flags);
}

void BuildPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                 const NodeAddress& destination, uint32_t counter, const uint8_t* payload, size_t payloadLength,
                 uint16_t flags) {
  // The resize may move the buffer, so out.data() is taken only afterwards.
  out.resize(payloadLength + kPacketHeaderSize);
  WritePacketHeader(out.data(), type, network, source, destination, counter, static_cast<uint16_t>(payloadLength),
                    flags);
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (payload != nullptr && payloadLength > 0) std::memcpy(out.data() + kPacketHeaderSize, payload, payloadLength);
}

}  // namespace qm
