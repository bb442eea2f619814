// Fuzzes the strict IPv4 text check that stands between controller text and the `ip` command line: anything it
// accepts is four decimal octets and reads back the same from its re-formatted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/adapter/tap_adapter.h"
#include "engine/base/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int prefix = static_cast<int8_t>(data[0]);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  uint32_t value = 0;
  if (qm::ParseIpv4Strict(text, &value)) {
    int dots = 0;
    for (char c : text) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        std::abort();
      }
    }
    if (dots != 3 || text.size() > 15) std::abort();
    uint32_t again = 0;
    std::string canonical = qm::FormatIpv4(value);
    if (!qm::ParseIpv4Strict(canonical, &again) || again != value) std::abort();
  }
  uint32_t mask = qm::PrefixToMask(prefix);
  if (prefix >= 1 && prefix <= 32) {
    // Contiguous from the top, exactly `prefix` bits.
    if (__builtin_popcount(mask) != prefix || (mask & (~mask >> 1)) != 0) std::abort();
  } else if (mask != 0) {
    std::abort();
  }
  return 0;
}
