// Appending to a log file in a folder that root may write to: a process whose file identity is root's never
// follows a name that someone else could change.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

// Opens `name` inside `folder` for appending, creating it (mode `mode`, group `group` unless it is -1) when
// missing; with `makeFolder` the last level of `folder` is created (0755) when missing. Returns the descriptor
// (close-on-exec) or -1.
// When this thread's file identity is root's, every folder from "/" down to `folder` must be root's and writable
// by nobody else (a sticky folder of root's, like /tmp, passes; a link on the way only when root owns it), and the
// file must be a regular file with one name: a folder an older install left writable to a group gets nothing.
// Otherwise the kernel checks the caller's own rights, and only the last two levels are kept from following links.
int OpenForAppend(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group,
                  bool makeFolder);

// True when this thread's file-system identity is root's (setfsuid).
bool FileIdentityIsRoot();

}  // namespace platform
