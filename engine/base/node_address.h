// Hexadecimal text and the 5-byte node address with its text form and order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

std::string HexEncode(const uint8_t* data, size_t length);
inline std::string HexEncode(const std::vector<uint8_t>& data) { return HexEncode(data.data(), data.size()); }
// Odd length or any non-hex character gives the empty result.
std::vector<uint8_t> HexDecode(const std::string& text);
int HexDigitValue(char c);

struct NodeAddress {
  uint8_t bytes[5] = {0, 0, 0, 0, 0};
  bool operator==(const NodeAddress& other) const;
  bool operator!=(const NodeAddress& other) const { return !(*this == other); }
};

bool NodeAddressLess(const NodeAddress& a, const NodeAddress& b);
// The comparator of every map keyed by a node address.
struct NodeAddressOrder {
  bool operator()(const NodeAddress& a, const NodeAddress& b) const { return NodeAddressLess(a, b); }
};
inline bool operator<(const NodeAddress& a, const NodeAddress& b) { return NodeAddressLess(a, b); }

std::string FormatNodeAddress(const NodeAddress& address);
// True only for exactly 10 hexadecimal characters; the output is untouched otherwise.
bool ParseNodeAddress(const std::string& text, NodeAddress& out);

}  // namespace qm
