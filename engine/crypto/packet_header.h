// The 24-byte header that starts every engine datagram, the packet types, and the rules for parsing and
// building datagrams.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/node_address.h"

namespace qm {

constexpr size_t kPacketHeaderSize = 24;
constexpr uint8_t kPacketVersion = 1;
// Header flags. Receivers read only kPacketFlagEndpointQuery; whether a payload is sealed follows from the type.
constexpr uint16_t kPacketFlagSealed = 1;
constexpr uint16_t kPacketFlagEnvelope = 2;
constexpr uint16_t kPacketFlagEndpointQuery = 8;  // ObservedEndpoint query towards a relay server
// The length field is 16 bits and the GCM tag takes 16 of them.
constexpr size_t kMaxPacketPayload = 65535;
constexpr size_t kMaxSealedPlaintext = kMaxPacketPayload - 16;

// One byte on the wire. Values outside the list can arrive from the network; handle them as unknown.
enum class PacketType : uint8_t {
  HandshakeInit = 1,       // plain, signed handshake
  HandshakeReply = 2,      // plain, as HandshakeInit
  Data = 3,                // sealed, one IPv4 packet
  Envelope = 4,            // plain, flags 2, a whole inner datagram
  RelayRegister = 5,       // plain, to a relay server
  Probe = 6,               // sealed, round-trip probe
  ProbeReply = 7,          // sealed, the probe's plaintext echoed
  IdleClose = 8,           // sealed, empty
  ProxyCapability = 9,     // plain
  ProxyRequest = 10,       // plain
  ProxyAccept = 11,        // plain
  RelayBackPressure = 12,  // plain, from a relay server
  ObservedEndpoint = 13,   // plain; query (flags 8) to a relay server, answer from it
  Punch = 14,              // plain, hole-punching request
};

// The sealed types: their payload is ciphertext and tag under the session's receive key.
bool IsSealedPacketType(PacketType type);

// Wire layout (little-endian): magic "QM" 0..1, version 2, type 3, network 4..5, source 6..10, destination
// 11..15, counter 16..19, length 20..21, flags 22..23. The zero value has every field 0.
struct PacketHeader {
  uint8_t magic[2] = {0, 0};
  uint8_t version = 0;
  PacketType type = PacketType{0};
  uint16_t network = 0;     // the network number (the joined network's index); the receive loop routes by it
  NodeAddress source;       // sender (for an envelope: the node that built it)
  NodeAddress destination;  // addressee (for an envelope: the member the inner datagram is meant for)
  uint32_t counter = 0;     // sending counter of sealed packets; 0 for plain ones; forwarding flag in envelopes
  uint16_t length = 0;      // payload bytes after the header
  uint16_t flags = 0;
};

// A received datagram: its header bytes exactly as received (the additional data of sealed packets), the
// decoded header, and a view of the payload inside the caller's datagram buffer, which must outlive it.
struct ParsedPacket {
  uint8_t headerBytes[kPacketHeaderSize] = {};
  PacketHeader header;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;  // = header.length
};

// Accepts a datagram of at least 24 bytes with magic "QM", version 1 and 24 + length <= its size; bytes after the
// declared payload are ignored. Network, type and flags are not checked. False leaves `out` untouched.
bool ParsePacket(const uint8_t* data, size_t length, ParsedPacket& out);

// Decodes the 24 header bytes (no checks).
void DecodePacketHeader(const uint8_t bytes[kPacketHeaderSize], PacketHeader& header);
// Encodes a header: magic "QM", version 1 and the given fields.
void WritePacketHeader(uint8_t out[kPacketHeaderSize], PacketType type, uint16_t network, const NodeAddress& source,
                       const NodeAddress& destination, uint32_t counter, uint16_t length, uint16_t flags);

// out = header (length = payloadLength truncated to 16 bits) followed by the payload.
void BuildPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                 const NodeAddress& destination, uint32_t counter, const uint8_t* payload, size_t payloadLength,
                 uint16_t flags);

}  // namespace qm
