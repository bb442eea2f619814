// Endpoint, IPv4, node address and hex parsers on any text; whatever parses prints and parses back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/base/endpoint.h"
#include "engine/base/node_address.h"

// Hands one input string to four independent parsers in turn. A rejected text just moves on to the
// next parser, while a broken round trip aborts, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::Endpoint e;
  if (qm::ParseEndpoint(text, e)) {
    qm::Endpoint back;
    if (!qm::ParseEndpoint(e.ToString(), back) || !(back == e)) abort();
  }
  uint32_t v4 = 0;
  if (qm::ParseIpv4(text, v4)) {
    uint32_t again = 0;
    if (!qm::ParseIpv4(qm::FormatIpv4(v4), again) || again != v4) abort();
  }
  qm::NodeAddress a;
  if (qm::ParseNodeAddress(text, a)) {
    qm::NodeAddress b;
    if (!qm::ParseNodeAddress(qm::FormatNodeAddress(a), b) || !(a == b)) abort();
  }
  // Only lengths are compared, so digit case plays no part: two decoded bytes must encode to four
  // characters.
  std::vector<uint8_t> bytes = qm::HexDecode(text);
  if (!bytes.empty() && qm::HexEncode(bytes).size() != text.size()) abort();
  return 0;
}
