// The transfer frame reader on any bytes, and the safe name of whatever name it yields: a safe name never leaves
// the receive directory, and a frame read back from the writer is the same frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/filetransfer/received_name.h"
#include "services/filetransfer/transfer_frame.h"

namespace {

void CheckSafe(const std::string& name) {
  if (name.empty() || name.size() > 120 + 4 + 120) abort();
  if (name == "." || name == ".." || name[0] == '.' || name[0] == ' ') abort();
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '|')
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0;
  qm::ExactReader read = [&](uint8_t* into, size_t count) {
    if (size - offset < count) {
      offset = size;
      return false;
    }
    std::memcpy(into, data + offset, count);
    offset += count;
    return true;
  };
  qm::TransferHeader header;
  qm::TransferHeaderResult result = qm::ReadTransferHeader(read, header);
  if (offset > size) abort();
  if (result == qm::TransferHeaderResult::Ok) {
    if (header.name.empty() || header.name.size() > 512 || header.size == 0 || header.size > 2147483648ull) abort();
    std::string safe = qm::SanitizeReceivedName(header.name);
    if (safe.size() > 120) abort();
    CheckSafe(safe);
    CheckSafe(qm::TargetCandidateName(safe, 1 + int(header.size % 498)));
    std::vector<uint8_t> again = qm::EncodeTransferHeader(header.name, header.size);
    if (again.size() != offset || std::memcmp(again.data(), data, offset) != 0) abort();
  } else {
    // Whatever arrived as a name still yields a safe one.
    std::string safe = qm::SanitizeReceivedName(std::string(reinterpret_cast<const char*>(data), size));
    if (safe.size() > 120) abort();
    CheckSafe(safe);
  }
  return 0;
}
