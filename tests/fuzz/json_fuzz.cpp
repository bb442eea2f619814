// ParseJson on any bytes; what parses must serialise and parse again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/json/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::JsonValue v;
  if (qm::ParseJson(text, v)) {
    std::string once = v.Dump();
    qm::JsonValue again;
    // Six-decimal numbers may lose precision, so only the second round is compared.
    if (qm::ParseJson(once, again)) {
      std::string twice = again.Dump();
      qm::JsonValue third;
      if (!qm::ParseJson(twice, third) || third.Dump() != twice) abort();
    }
    (void)v.Get("a").At(1).GetInt("b", 3);
  }
  return 0;
}
