// The "QMF1" transfer frame: its header writer and the reader that checks each field as it arrives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm {

struct TransferHeader {
  std::string name;   // as sent: UTF-8, no terminator, 1 to 512 bytes
  uint64_t size = 0;  // file bytes that follow the header
};

enum class TransferHeaderResult {
  Ok,             // name and size read and within their limits
  NotFrame,       // the connection ended before 4 bytes, or they are not "QMF1"
  BadNameLength,  // the name length could not be read, or lies outside 1 to 512
  Truncated,      // the name or the size could not be read
  SizeRefused,    // the size is 0 or above 2 GiB; `size` holds it
};

// Reads exactly `count` bytes into `into`; false when the connection ends or fails first.
using ExactReader = std::function<bool(uint8_t* into, size_t count)>;

// Reads one header field by field in the order the receiver checks them: magic, name length, name and size, then
// the size limits. `out` holds what was read so far.
TransferHeaderResult ReadTransferHeader(const ExactReader& read, TransferHeader& out);

// The header bytes of a frame: magic, u16 name length, the name, u64 size (all little-endian). The name must be
// 1 to 65535 bytes; the sender always passes a safe name.
std::vector<uint8_t> EncodeTransferHeader(const std::string& name, uint64_t size);

}  // namespace qm
