// The one table of external programs the system runs, resolved to absolute paths (never through PATH).
#pragma once
#include <string>

#include "platform/privilege.h"

namespace platform {

// Absolute path of a known program ("ip", "nft", "systemctl", "pkexec", "xdg-open", "notify-send", "sh",
// "sleep", "x-terminal-emulator", "xfreerdp", ...) from the system folders, or empty when it is not installed.
// QUELMORA_PROGRAM_<NAME> (upper case, '-' as '_') overrides an entry so tests can put a stand-in in its place.
// In a privileged process (root, setuid or setgid, or holding capabilities) an override counts only under the test
// switch (platform/privilege.h) and the stand-in is a regular file owned by root that neither group nor others may write; any other override
// there gives an empty path, never the real program.
std::string ProgramPath(const std::string& name);

}  // namespace platform
