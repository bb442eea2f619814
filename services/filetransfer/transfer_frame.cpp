// The "QMF1" transfer frame: every number little-endian, assembled byte by byte.
#include "services/filetransfer/transfer_frame.h"

#include "services/filetransfer/file_transfer_constants.h"

namespace qm {

// Decodes and encodes the header that goes ahead of the file bytes. The reader pulls each field
// through the caller's callback and stops at the first one that fails, so nothing behind that
// field is consumed; the writer builds the same layout in one buffer. A change of the layout has
// to be made in both functions.
TransferHeaderResult ReadTransferHeader(const ExactReader& read, TransferHeader& out) {
  out = TransferHeader();
  uint8_t magic[4];
  if (!read(magic, 4)) return TransferHeaderResult::NotFrame;
  uint32_t word = uint32_t(magic[0]) | uint32_t(magic[1]) << 8 | uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24;
  if (word != kTransferMagic) return TransferHeaderResult::NotFrame;

  uint8_t lengthBytes[2];
  if (!read(lengthBytes, 2)) return TransferHeaderResult::BadNameLength;
  uint16_t nameLength = uint16_t(lengthBytes[0] | lengthBytes[1] << 8);
  // Checked before the name buffer is allocated, so a peer cannot make it larger than 512 bytes.
  if (nameLength == 0 || nameLength > kMaxTransferNameBytes) return TransferHeaderResult::BadNameLength;

  std::string name(nameLength, '\0');
  if (!read(reinterpret_cast<uint8_t*>(name.data()), nameLength)) return TransferHeaderResult::Truncated;
  out.name = std::move(name);
  uint8_t sizeBytes[8];
  if (!read(sizeBytes, 8)) return TransferHeaderResult::Truncated;
  uint64_t size = 0;
  // Runs from the last byte, the most significant one: 00 10 followed by six zero bytes gives
  // 4096.
  for (int i = 7; i >= 0; --i) size = size << 8 | sizeBytes[i];
  out.size = size;
  if (size == 0 || size > kMaxTransferFileBytes) return TransferHeaderResult::SizeRefused;
  return TransferHeaderResult::Ok;
}

std::vector<uint8_t> EncodeTransferHeader(const std::string& name, uint64_t size) {
  std::vector<uint8_t> out;
  // 14 is 4 magic, 2 length and 8 size bytes.
  out.reserve(14 + name.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(kTransferMagic >> (8 * i)));
  uint16_t nameLength = uint16_t(name.size());
  out.push_back(uint8_t(nameLength));
  out.push_back(uint8_t(nameLength >> 8));
  out.insert(out.end(), name.begin(), name.begin() + nameLength);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(size >> (8 * i)));
  return out;
}

}  // namespace qm
