// The NAS file routes: confinement of request paths under the root, the folder listing, file kinds and MIME
// types, byte ranges, and the "/net", "/raw" and "/dl" handlers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "services/nas/nas_server.h"

namespace qm {

// One entry of a listed folder.
struct NasListingEntry {
  std::string name;   // UTF-8
  bool isDir = false;
  int64_t size = 0;   // bytes; 0 for a directory
  int64_t mtime = 0;  // seconds since 1970-01-01 00:00 UTC of the last write
  std::string kind;   // NasEntryKind: "dir", "video", "audio", "image", "text", "pdf", "archive" or "file"
};

// Checks the text of a request path and splits it into components: "/" and "\" both separate, leading and doubled
// separators are dropped; ".." anywhere, NUL or another control byte fails. relative gets the components
// joined with "/", full the root followed by them. The text check alone never grants access: every file access
// resolves relative beneath the opened root (OpenBeneathRoot).
bool ResolveUnderRoot(const std::string& root, const std::string& path, std::string* full, std::string* relative);

enum class NasOpenResult { Ok, Escapes, Missing };
// Opens relative ("" = the root itself) beneath the root folder with the kernel's RESOLVE_BENEATH, so that no
// component, symbolic links included, can lead outside the root. A link that would leave the root gives Escapes;
// a missing entry or an unreadable root gives Missing. The descriptor (close-on-exec) goes to *fd.
NasOpenResult OpenBeneathRoot(const std::string& root, const std::string& relative, int flags, int* fd);

// Whether a folder entry's name can be asked for again through the file routes: well-formed UTF-8, no backslash,
// and a path the text check takes as it stands.
bool IsServableName(const std::string& relative, const std::string& name);

// Appends the entries of the folder at relative beneath root: dot-directories are left out, and so are symbolic
// links that do not resolve beneath the root and names the file routes could not serve (IsServableName); directories first, then by name with ASCII letters folded.
// Returns false when the folder cannot be enumerated.
bool ListDirectory(const std::string& root, const std::string& relative, std::vector<NasListingEntry>* entries);

// Kind of a file by its lower-cased extension ("file" when none matches).
std::string FileKind(const std::string& name);
// Content type of a file by its lower-cased extension ("application/octet-stream" when none matches).
std::string MimeType(const std::string& name);

// A byte range of a file of size bytes: the whole file unless the head's Range header asks for one that fits.
struct NasByteRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive; 0 for an empty file
  bool partial = false;
};
// lowerHead is the whole request head in lower case; only a header line that starts with "range: " counts.
NasByteRange ParseRangeHeader(const std::string& lowerHead, int64_t size);

// "/net": the JSON listing of the folder named by path.
void ServeListing(int socket, const NasSite& site, const std::string& path);
// "/raw" (attachment false) and "/dl" (attachment true): the file named by path, with a single byte range.
void ServeFile(int socket, const NasSite& site, const std::string& path, const std::string& lowerHead,
               bool attachment);

}  // namespace qm
