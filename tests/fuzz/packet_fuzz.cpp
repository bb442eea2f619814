// Datagram parsing and opening on any bytes: the payload view stays inside the input, nothing opens under a key
// it was not sealed with, and sealing what arrives opens back to the same bytes; tampering is always caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_header.h"
#include "engine/crypto/packet_sealing.h"

namespace {

const uint8_t kKey[32] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08,
                          0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qm::AesGcmKey key(kKey);
  // A private copy of exactly `size` bytes, so the sanitizer sees any read past the datagram.
  std::vector<uint8_t> datagram(data, data + size);
  const uint8_t* base = size ? datagram.data() : nullptr;

  qm::ParsedPacket parsed;
  if (qm::ParsePacket(base, size, parsed)) {
    if (size < qm::kPacketHeaderSize || parsed.payload != base + qm::kPacketHeaderSize ||
        parsed.payloadLength + qm::kPacketHeaderSize > size || parsed.payloadLength != parsed.header.length ||
        std::memcmp(parsed.headerBytes, base, qm::kPacketHeaderSize) != 0) {
      abort();
    }
    std::vector<uint8_t> a, b;
    bool openedPrepared = qm::OpenPacket(key, parsed, a);
    bool openedStateless = qm::OpenPacket(kKey, parsed, b);
    if (openedPrepared != openedStateless || (openedPrepared && a != b)) abort();
    if (openedPrepared && a.size() + 16 != parsed.payloadLength) abort();
  }

  // Round trip: the input as plaintext of a sealed datagram, then one byte of it changed as the input chooses.
  size_t plainLength = size > 2048 ? 2048 : size;
  qm::NodeAddress src, dst;
  if (size >= 10) {
    std::memcpy(src.bytes, data, 5);
    std::memcpy(dst.bytes, data + 5, 5);
  }
  uint32_t counter = size >= 4 ? static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) : 0;
  std::vector<uint8_t> sealed;
  if (!qm::SealPacket(sealed, qm::PacketType::Data, 1, src, dst, counter, key, base, plainLength)) abort();
  qm::ParsedPacket p;
  std::vector<uint8_t> plain;
  if (!qm::ParsePacket(sealed.data(), sealed.size(), p) || !qm::OpenPacket(key, p, plain)) abort();
  if (plain.size() != plainLength || (plainLength && std::memcmp(plain.data(), data, plainLength) != 0)) abort();
  if (size > 0) {
    size_t at = (static_cast<size_t>(data[size - 1]) * 131 + size) % sealed.size();
    uint8_t flip = static_cast<uint8_t>(data[0] | 1);
    sealed[at] ^= flip;
    if (qm::ParsePacket(sealed.data(), sealed.size(), p) && qm::OpenPacket(key, p, plain)) abort();
  }
  return 0;
}
