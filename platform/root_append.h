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

// OpenForAppend's checks, the file emptied: for a file rewritten in place. -1 when refused.
int OpenForRewrite(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group);

// Opens `folder` to make or replace names in it (openat, renameat on the descriptor), for folders a group may write
// to. When this thread's file identity is root's, the levels above it are checked as for OpenForAppend and the
// folder itself must be root's and no link; otherwise only its last level is kept from following a link. With
// `makeLevels` the missing levels are created (0755, the folder itself `mode`). Returns the descriptor or -1.
int OpenFolderForNames(const std::filesystem::path& folder, bool makeLevels, mode_t mode);

// Writes `size` bytes as `name` in the folder `dir`: into a fresh name made there (O_EXCL, no link followed), then
// renamed over `name`, so whatever someone put under that name is replaced, never written through.
bool ReplaceFileAt(int dir, const std::string& name, const void* data, size_t size, mode_t mode);

// The folder's descriptor, each level from "/" down checked as a root thread's OpenForAppend checks them, whoever
// calls: for what only root can have put somewhere. -1 when a level fails.
int OpenRootOnlyFolder(const std::filesystem::path& folder);

// True when this thread's file-system identity is root's (setfsuid).
bool FileIdentityIsRoot();

}  // namespace platform
