// Who a process runs as, read from the kernel's /proc/<pid>/status text: one field ("Uid", "Groups", "CapEff",
// ...) with the blanks between its values made single.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qmtest {

// The field's values from a status text; empty when it has no such field.
inline std::string StatusTextField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream values(line.substr(name.size() + 1));
    std::string out;
    for (std::string v; values >> v;) out += (out.empty() ? "" : " ") + v;
    return out;
  }
  return {};
}

inline std::string ProcStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << in.rdbuf();
  return StatusTextField(text.str(), name);
}

}  // namespace qmtest
