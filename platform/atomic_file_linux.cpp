// Atomic file replacement: mkostemp in the target folder, write, fsync, rename, fsync of the folder.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

std::string Reason(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, mode_t mode, std::string& error) {
  if (path.empty() || (data == nullptr && size > 0)) {
    error = "invalid argument";
    return false;
  }
  std::string pattern = path + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Reason("create temporary file", errno);
    return false;
  }
  auto fail = [&](const char* step, int err) {
    if (fd >= 0) close(fd);
    unlink(name.data());
    error = Reason(step, err);
    return false;
  };
  // mkostemp creates the file 0600; set the requested mode explicitly so the umask plays no part.
  if (fchmod(fd, mode) != 0) return fail("set file mode", errno);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    if (n == 0) return fail("write", EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("flush", errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (rename(name.data(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself is durable only once the folder entry is on disk.
  int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace platform
