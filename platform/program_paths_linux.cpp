// Program table: fixed system folders only, so a user's PATH cannot redirect a privileged call.
#include "platform/program_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Whether a privileged process may run the stand-in: only under the test switch, and only a file that no one but
// root could have put there or changed.
bool StandInAllowed(const char* path) {
  if (!TestStandInsEnabled()) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string var = "QUELMORA_PROGRAM_";
  for (char c : name) var += (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* v = std::getenv(var.c_str()); v && v[0] == '/') {
    if (!IsPrivilegedProcess() || StandInAllowed(v)) return v;
    // A refused stand-in is not replaced by the real program: a test must never reach this machine's own.
    return {};
  }
  static const char* const kDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  for (const char* dir : kDirs) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace platform
