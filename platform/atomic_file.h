// Replacing a file so that readers see either the old content or the whole new one, never a torn write.
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace platform {

// Writes the bytes to a temporary file beside `path` (created with `mode`, not widened by the umask beyond it),
// flushes it to disk, renames it over `path` and flushes the folder. On any failure the old file is untouched,
// the temporary file is removed and `error` says what failed (English, with the system's reason).
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, mode_t mode, std::string& error);

}  // namespace platform
