// Datagram sealing and opening, the handshake transcript and the session key derivation.
#include "engine/crypto/packet_sealing.h"

#include <cstring>

namespace qm {
namespace {

// Encrypts and authenticates datagrams, opens them again, and prepares the handshake's signed
// bytes and the two direction keys. Each sealing function checks its input, writes the complete
// header, derives the nonce from the counter and then encrypts with that header as additional
// data. The opening functions rebuild the nonce from the received counter and authenticate the
// header bytes as they arrived. The variants differ in where the output goes and in whether the
// key is already prepared.
const char kLabelInitiatorToResponder[] = "qm-i2r";
const char kLabelResponderToInitiator[] = "qm-r2i";

}  // namespace

// GCM needs a nonce that is never repeated under one key, so a sender must not use a counter twice
// with the same key. Counter 0x01020304 gives 00 00 00 00 04 03 02 01 00 00 00 00.
void MakeCounterNonce(uint64_t number, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(number >> (8 * i));
}

bool SealPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                const NodeAddress& destination, uint32_t counter, const uint8_t key[32], const uint8_t* plaintext,
                size_t plaintextLength) {
  // A null plaintext is accepted when its length is 0; the packet then carries only the tag. The
  // upper limit keeps the length field exact: 65519 + 16 = 65535.
  if (key == nullptr || plaintextLength > kMaxSealedPlaintext || (plaintext == nullptr && plaintextLength > 0)) {
    return false;
  }
  uint8_t header[kPacketHeaderSize];
  // The header has to be final before encryption because the tag covers it. Its length counts the
  // tag too: 100 bytes of plaintext are announced as 116.
  WritePacketHeader(header, type, network, source, destination, counter,
                    static_cast<uint16_t>(plaintextLength + kGcmTagSize), kPacketFlagSealed);
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(counter, nonce);
  std::vector<uint8_t> sealed;
  if (!AesGcmSeal(key, nonce, header, sizeof(header), plaintext, plaintextLength, sealed)) return false;
  // The header already announces this size, so any other result would make a datagram that
  // contradicts its own length field.
  if (sealed.size() != plaintextLength + kGcmTagSize) return false;
  // The datagram is put together aside and swapped in last, so `out` keeps its old content through
  // every failure above.
  std::vector<uint8_t> packet;
  packet.reserve(kPacketHeaderSize + sealed.size());
  packet.insert(packet.end(), header, header + sizeof(header));
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  out.swap(packet);
  return true;
}

bool SealPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                const NodeAddress& destination, uint32_t counter, const AesGcmKey& key, const uint8_t* plaintext,
                size_t plaintextLength) {
  if (!key.IsSet() || plaintextLength > kMaxSealedPlaintext || (plaintext == nullptr && plaintextLength > 0)) {
    return false;
  }
  // A plaintext inside `out` itself would be overwritten by the header before it is read.
  if (plaintextLength > 0 && !out.empty() && plaintext >= out.data() && plaintext < out.data() + out.size()) {
    return false;
  }
  // Resizing comes before the header pointer is taken, since growing the vector can move its
  // storage.
  out.resize(kPacketHeaderSize + plaintextLength + kGcmTagSize);
  uint8_t* header = out.data();
  WritePacketHeader(header, type, network, source, destination, counter,
                    static_cast<uint16_t>(plaintextLength + kGcmTagSize), kPacketFlagSealed);
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(counter, nonce);
  if (!key.Seal(nonce, header, kPacketHeaderSize, plaintext, plaintextLength, header + kPacketHeaderSize)) {
    out.clear();
    return false;
  }
  return true;
}

size_t SealPacketTo(uint8_t* out, size_t capacity, PacketType type, uint16_t network, const NodeAddress& source,
                    const NodeAddress& destination, uint32_t counter, const AesGcmKey& key, const uint8_t* plaintext,
                    size_t plaintextLength) {
  if (!out || !key.IsSet() || plaintextLength > kMaxSealedPlaintext || (plaintext == nullptr && plaintextLength > 0)) {
    return 0;
  }
  const size_t total = kPacketHeaderSize + plaintextLength + kGcmTagSize;
  if (total > capacity) return 0;
  // Two ranges overlap when each starts before the other ends. With 100 bytes of plaintext the
  // total is 140: a plaintext at out + 24 is refused, one at out + 140 is accepted.
  if (plaintextLength > 0 && plaintext < out + total && out < plaintext + plaintextLength) return 0;
  WritePacketHeader(out, type, network, source, destination, counter,
                    static_cast<uint16_t>(plaintextLength + kGcmTagSize), kPacketFlagSealed);
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(counter, nonce);
  // The header is already in the buffer when sealing fails, so the caller must go by the returned
  // 0 and not by the content.
  if (!key.Seal(nonce, out, kPacketHeaderSize, plaintext, plaintextLength, out + kPacketHeaderSize)) return 0;
  return total;
}

size_t SealPacketInPlace(uint8_t* out, size_t capacity, PacketType type, uint16_t network, const NodeAddress& source,
                         const NodeAddress& destination, uint32_t counter, const AesGcmKey& key,
                         size_t plaintextLength) {
  if (!out || !key.IsSet() || plaintextLength > kMaxSealedPlaintext) return 0;
  const size_t total = kPacketHeaderSize + plaintextLength + kGcmTagSize;
  if (total > capacity) return 0;
  WritePacketHeader(out, type, network, source, destination, counter,
                    static_cast<uint16_t>(plaintextLength + kGcmTagSize), kPacketFlagSealed);
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(counter, nonce);
  // Input and output are the same bytes, and the tag lands right behind them. For 100 bytes of
  // plaintext the ciphertext fills offsets 24 to 123 and the tag 124 to 139, so whatever stood
  // there is overwritten.
  uint8_t* body = out + kPacketHeaderSize;
  if (!key.Seal(nonce, out, kPacketHeaderSize, body, plaintextLength, body)) return 0;
  return total;
}

bool OpenPacket(const uint8_t key[32], const ParsedPacket& packet, std::vector<uint8_t>& plaintext) {
  if (key == nullptr || packet.payload == nullptr || packet.payloadLength < kGcmTagSize) return false;
  uint8_t nonce[kGcmNonceSize];
  // The counter comes from the header, which is authenticated as well, so a counter altered on the
  // way makes opening fail.
  MakeCounterNonce(packet.header.counter, nonce);
  return AesGcmOpen(key, nonce, packet.headerBytes, packet.payload, packet.payloadLength, plaintext);
}

bool OpenPacket(const AesGcmKey& key, const ParsedPacket& packet, std::vector<uint8_t>& plaintext) {
  if (packet.payload == nullptr || packet.payloadLength < kGcmTagSize) return false;
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(packet.header.counter, nonce);
  // The size check above keeps this subtraction from wrapping: 116 payload bytes give 100, a bare
  // tag gives 0. The vector keeps the new size when opening fails, so its content counts only
  // after true.
  plaintext.resize(packet.payloadLength - kGcmTagSize);
  return key.Open(nonce, packet.headerBytes, kPacketHeaderSize, packet.payload, packet.payloadLength,
                  plaintext.data());
}

bool OpenPacketTo(const AesGcmKey& key, const ParsedPacket& packet, uint8_t* plaintext) {
  // The buffer's size is not passed in, so providing enough room is up to the caller. A pointer is
  // required even when the payload is only a tag.
  if (packet.payload == nullptr || packet.payloadLength < kGcmTagSize || plaintext == nullptr) return false;
  uint8_t nonce[kGcmNonceSize];
  MakeCounterNonce(packet.header.counter, nonce);
  return key.Open(nonce, packet.headerBytes, kPacketHeaderSize, packet.payload, packet.payloadLength, plaintext);
}

// Signer and verifier must arrive at identical bytes, so a change in order, width or byte order
// breaks verification between nodes. With a 72-byte key blob the sizes add up to 4 + 72 + 2 + 8 +
// 16 + 5 = 107.
void BuildHandshakeTranscript(const std::vector<uint8_t>& signerPublicKey, uint16_t network, uint64_t timestampMs,
                              const uint8_t sessionBytes[16], const NodeAddress& signer, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(4 + signerPublicKey.size() + 2 + 8 + kSessionBytesSize + 5);
  out.insert(out.end(), {'Q', 'M', 'H', 'S'});
  out.insert(out.end(), signerPublicKey.begin(), signerPublicKey.end());
  out.push_back(static_cast<uint8_t>(network));
  out.push_back(static_cast<uint8_t>(network >> 8));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(timestampMs >> (8 * i)));
  out.insert(out.end(), sessionBytes, sessionBytes + kSessionBytesSize);
  out.insert(out.end(), signer.bytes, signer.bytes + 5);
}

// The two ends must pass opposite values of `lowerAddress`, so that one end's keyA equals the
// other's keyB. With equal values both would send under the same key and neither could open the
// other's packets. Separate keys also let both directions use the same counters without repeating
// a nonce under one key.
bool DeriveSessionKeys(const uint8_t secret[32], bool lowerAddress, uint8_t keyA[32], uint8_t keyB[32]) {
  const char* first = lowerAddress ? kLabelInitiatorToResponder : kLabelResponderToInitiator;
  const char* second = lowerAddress ? kLabelResponderToInitiator : kLabelInitiatorToResponder;
  // If the first HMAC fails, the second is not run and keyB stays unwritten, so neither key may be
  // used after false.
  return HmacSha256(secret, first, keyA) && HmacSha256(secret, second, keyB);
}

}  // namespace qm
