// Sealing datagrams with AES-256-GCM under their header, the counter nonce, the signed handshake transcript and
// the two direction keys derived from the agreed secret.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/node_address.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_header.h"

namespace qm {

constexpr size_t kSessionBytesSize = 16;
constexpr size_t kHandshakeTranscriptSize = 107;  // with a 72-byte public key blob

// 4 zero bytes, then the number as 8 bytes little-endian; with a 32-bit counter: 0000 | counter LE | 0000.
void MakeCounterNonce(uint64_t number, uint8_t out[12]);

// out = header (flags 1, length = plaintext + 16) || ciphertext || tag, the 24 header bytes being the additional
// data and MakeCounterNonce(counter) the nonce. Plaintexts above 65,519 bytes do not fit the length field and are
// refused. On failure `out` is left unchanged.
bool SealPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                const NodeAddress& destination, uint32_t counter, const uint8_t key[32], const uint8_t* plaintext,
                size_t plaintextLength);
// The same bytes through a prepared key (the per-packet path of a session: no key setup, and no allocation once
// `out` has the capacity). On failure `out` is cleared, so a half-sealed datagram can never be sent.
bool SealPacket(std::vector<uint8_t>& out, PacketType type, uint16_t network, const NodeAddress& source,
                const NodeAddress& destination, uint32_t counter, const AesGcmKey& key, const uint8_t* plaintext,
                size_t plaintextLength);

// The same into a caller's buffer of `capacity` bytes (24 + plaintextLength + 16 needed; the plaintext must not
// overlap it): the datagram's length, or 0 when it does not fit or sealing fails.
size_t SealPacketTo(uint8_t* out, size_t capacity, PacketType type, uint16_t network, const NodeAddress& source,
                    const NodeAddress& destination, uint32_t counter, const AesGcmKey& key, const uint8_t* plaintext,
                    size_t plaintextLength);

// The same with the plaintext already in place at out + 24 (it is encrypted where it is).
size_t SealPacketInPlace(uint8_t* out, size_t capacity, PacketType type, uint16_t network, const NodeAddress& source,
                         const NodeAddress& destination, uint32_t counter, const AesGcmKey& key,
                         size_t plaintextLength);

// Opens a parsed sealed packet: false for a payload shorter than 16 bytes or one that does not authenticate
// under the key, the counter nonce and the header bytes as received. plaintext = payload length - 16 bytes.
bool OpenPacket(const uint8_t key[32], const ParsedPacket& packet, std::vector<uint8_t>& plaintext);
bool OpenPacket(const AesGcmKey& key, const ParsedPacket& packet, std::vector<uint8_t>& plaintext);
// The same into a caller's buffer of at least payload length - 16 bytes (it may be the payload itself).
bool OpenPacketTo(const AesGcmKey& key, const ParsedPacket& packet, uint8_t* plaintext);

// The bytes a handshake signs: "QMHS", the signer's public key blob, network (LE16), timestamp ms (LE64), the
// 16 session bytes, the signer's address.
void BuildHandshakeTranscript(const std::vector<uint8_t>& signerPublicKey, uint16_t network, uint64_t timestampMs,
                              const uint8_t sessionBytes[16], const NodeAddress& signer, std::vector<uint8_t>& out);

// keyA (sending) and keyB (receiving) = HMAC(secret, label). The node whose address sorts lower
// (`lowerAddress`) sends with "qm-i2r" and receives with "qm-r2i"; its peer the other way round.
bool DeriveSessionKeys(const uint8_t secret[32], bool lowerAddress, uint8_t keyA[32], uint8_t keyB[32]);

}  // namespace qm
