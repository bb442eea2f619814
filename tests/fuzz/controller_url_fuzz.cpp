// The controller base-URL parser on any text: a valid result has a host without separators and a rooted path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/controller/controller_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::ControllerUrl u = qm::ParseControllerUrl(text);
  if (u.valid != !u.host.empty()) abort();
  if (u.host.find_first_of("/:") != std::string::npos) abort();
  if (u.valid && (u.path.empty() || u.path[0] != '/')) abort();
  if (u.valid && u.secure != (text.compare(0, 8, "https://") == 0)) abort();
  return 0;
}
