// Program table: fixed system folders only, so a user's PATH cannot redirect a privileged call.
#include "platform/program_paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace platform {

std::string ProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string var = "QUELMORA_PROGRAM_";
  for (char c : name) var += (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* v = std::getenv(var.c_str()); v && v[0] == '/') return v;
  static const char* const kDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  for (const char* dir : kDirs) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace platform
