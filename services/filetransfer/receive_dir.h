// The receive directory: creating its levels, setting its owner group and mode, and the room left on its volume.
#pragma once
#include <cstdint>
#include <string>

namespace qm {

// Creates every missing directory of the path, level by level ("/" separates levels); existing levels are left
// alone and failures are not reported.
void MakeDirs(const std::string& path);

// The directory's descriptor, its missing levels made (the last one 0770), never through a link someone else could
// have planted: in a root process every level above it must be root's and writable by nobody else, and the
// directory itself root's (platform::OpenFolderForNames). -1 when refused.
int OpenReceiveDir(const std::string& dir);

// Creates the directory and gives it its access rule: never writable by everyone. When the group "quelmora"
// exists (made by the installer for the machine's console users) the directory belongs to it with mode 2770
// (owner and group read, write and delete; new files inherit the group); otherwise only the owner may use it
// (0700). Only a directory of this process's own user (root's for root) is changed. False, with a log line, when
// it cannot be opened so or the rule cannot be applied; false without one for an empty text.
bool PrepareReceiveDir(const std::string& dir);

// Bytes available to this process on the volume of the path; false when the query fails.
bool AvailableBytes(const std::string& path, uint64_t& bytes);

}  // namespace qm
