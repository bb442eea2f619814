// Hex helpers and node address text.
#include "engine/base/node_address.h"

#include <cstring>

namespace qm {

// Two lowercase digits per byte, high half first: 0xA5 becomes "a5".
std::string HexEncode(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text gives the empty result as well, so a caller that must tell it from bad input checks
// the length itself, as ParseNodeAddress does.
std::vector<uint8_t> HexDecode(const std::string& text) {
  if (text.size() % 2 != 0) return {};
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]);
    int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    // "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool NodeAddress::operator==(const NodeAddress& other) const { return std::memcmp(bytes, other.bytes, 5) == 0; }

// Compares unsigned bytes from the first on, which is also the order of the lowercase hex text.
bool NodeAddressLess(const NodeAddress& a, const NodeAddress& b) { return std::memcmp(a.bytes, b.bytes, 5) < 0; }

std::string FormatNodeAddress(const NodeAddress& address) { return HexEncode(address.bytes, 5); }

bool ParseNodeAddress(const std::string& text, NodeAddress& out) {
  if (text.size() != 10) return false;
  std::vector<uint8_t> bytes = HexDecode(text);
  // Ten characters with a non-hex one among them decode to nothing, which this catches before the
  // copy.
  if (bytes.size() != 5) return false;
  std::memcpy(out.bytes, bytes.data(), 5);
  return true;
}

}  // namespace qm
