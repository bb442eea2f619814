// Safe names and the exclusive creation of received files.
#include "services/filetransfer/received_name.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "services/filetransfer/file_transfer_constants.h"

namespace qm {

// Turns a name sent by a peer into a new file in the receive directory. SanitizeReceivedName
// reduces the text to a single path component, TargetCandidateName derives numbered variants of
// it, and UniqueTargetPath tries these in order until an exclusive create succeeds. The name has
// to be sanitised first, because UniqueTargetPath hands it to openat unchecked.
std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string SanitizeReceivedName(const std::string& text) {
  std::string base = BaseName(text);
  std::string kept;
  kept.reserve(base.size());
  for (unsigned char c : base) {
    if (c < 0x20) continue;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        continue;
      default:
        kept.push_back(char(c));
    }
  }
  size_t start = kept.find_first_not_of(" .");
  if (start == std::string::npos) {
    kept.clear();
  } else {
    // A start was found, so a byte other than a space exists and end cannot be npos or lie before
    // start.
    size_t end = kept.find_last_not_of(' ');
    kept = kept.substr(start, end - start + 1);
  }
  if (kept.empty()) kept = "received.bin";
  if (kept.size() > kMaxSafeNameBytes) kept.resize(kMaxSafeNameBytes);
  return kept;
}

std::string TargetCandidateName(const std::string& safeName, int number) {
  if (number == 0) return safeName;
  size_t dot = safeName.rfind('.');
  std::string stem = safeName;
  std::string extension;
  // "a.tar.gz" with number 2 becomes "a.tar-2.gz".
  if (dot != std::string::npos && dot != 0) {
    stem = safeName.substr(0, dot);
    extension = safeName.substr(dot);
  }
  return stem + "-" + std::to_string(number) + extension;
}

int UniqueTargetPath(int dirFd, const std::string& safeName, std::string& chosenName) {
  for (int number = 0; number <= kMaxTargetNumber; ++number) {
    std::string candidate = TargetCandidateName(safeName, number);
    int fd = ::openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      chosenName = candidate;
      return fd;
    }
    // Only a taken name leads to the next number; any other error ends the search with its errno
    // kept.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool IsLoopbackHost(const std::string& text) { return text == "127.0.0.1" || text == "::1" || text == "localhost"; }

}  // namespace qm
