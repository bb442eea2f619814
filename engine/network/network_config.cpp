// Strict readers of controller-given addresses, prefixes and routes, and the line splitter of the setters.
#include "engine/network/network_config.h"

#include "engine/base/endpoint.h"
#include "engine/base/node_address.h"

namespace qm {
namespace {

// Reads a plain decimal number of 1..3 digits at text[pos..], no sign, at most `max`.
bool ReadSmallNumber(const std::string& text, size_t& pos, uint32_t max, uint32_t& value) {
  size_t start = pos;
  value = 0;
  // Stopping after three digits keeps the value at 999 or less, so the multiplication cannot
  // overflow whatever the input length.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
    value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
    ++pos;
  }
  // Leading zeros pass and stay decimal: "010" reads as 10. On failure `pos` and `value` may
  // already have changed.
  if (pos == start || value > max) return false;
  // A fourth digit means the number is too long.
  return !(pos < text.size() && text[pos] >= '0' && text[pos] <= '9');
}

}  // namespace

bool ParseIpv4Exact(const std::string& text, uint32_t& hostOrder) {
  size_t pos = 0;
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    uint32_t part = 0;
    if (!ReadSmallNumber(text, pos, 255, part)) return false;
    result = (result << 8) | part;
  }
  if (pos != text.size()) return false;
  hostOrder = result;
  return true;
}

bool ParseCidrStrict(const std::string& text, uint32_t& address, int32_t& prefix) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a = 0;
  if (!ParseIpv4Exact(text.substr(0, slash), a)) return false;
  size_t pos = slash + 1;
  uint32_t p = 0;
  // A second slash fails here, because reading stops at it before the end of the text.
  if (!ReadSmallNumber(text, pos, 32, p) || pos != text.size()) return false;
  address = a;
  prefix = static_cast<int32_t>(p);
  return true;
}

std::string CanonicalIpv4(const std::string& text) {
  uint32_t a = 0;
  return ParseIpv4Exact(text, a) ? FormatIpv4(a) : std::string();
}

std::string CanonicalCidr(const std::string& text) {
  uint32_t a = 0;
  int32_t p = 0;
  return ParseCidrStrict(text, a, p) ? FormatIpv4(a) + "/" + std::to_string(p) : std::string();
}

bool IsValidNetworkId(const std::string& id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

// Empty lines inside the text are kept, but a final line feed adds none: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace qm
