// File helpers of the installer: paths, small reads, tree removal and the private setup folder, all without
// following links where a link could lead a root process somewhere else.
#pragma once
#include <sys/types.h>

#include <QString>
#include <string>

namespace installer {

// The folder, a slash and the name.
std::string JoinPath(const std::string& folder, const std::string& name);

// The full path of the running executable; empty when it cannot be read.
std::string ModuleFilePath();

// UTF-16 text to UTF-8 bytes.
std::string WideToUtf8String(const QString& text);

// The bytes of a regular file without a leading UTF-8 byte-order mark; empty when missing, empty, larger than
// 1 MiB, unreadable or a link.
std::string ReadSmallTextFile(const std::string& path);

// Removes the folder with everything in it as far as it can. Links are removed, never followed; a link in the
// folder's own place is removed itself.
void DeleteTree(const std::string& folder);

// A new, empty setup folder that only this process's user can enter: "QuelmoraSetup" in the temporary folder
// (removed and made again, owner and mode checked) and a fresh folder made inside it. Empty on failure.
std::string MakeSetupFolder();

// Copies a regular file (not a link) to a new file at `to` (created, never through a link) with that mode.
bool CopyFileNoFollow(const std::string& from, const std::string& to, mode_t mode);

// Writes a new file (created exclusively, never through a link) with that mode.
bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode);

// Reads a file that belongs to the user `owner`: a regular file, not a link, at most 1 MiB. False (and `content`
// empty) when it is missing or refused.
bool ReadUserFile(const std::string& path, uid_t owner, std::string& content);

}  // namespace installer
