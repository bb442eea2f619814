// The one table of external programs the system runs, resolved to absolute paths (never through PATH).
#pragma once
#include <string>

namespace platform {

// Absolute path of a known program ("ip", "nft", "systemctl", "pkexec", "xdg-open", "notify-send", "sh",
// "sleep", "x-terminal-emulator", "xfreerdp", ...) from the system folders, or empty when it is not installed.
// QUELMORA_PROGRAM_<NAME> (upper case, '-' as '_') overrides an entry so tests can put a stand-in in its place.
std::string ProgramPath(const std::string& name);

}  // namespace platform
