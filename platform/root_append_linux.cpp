// Walks the folder level by level with openat, checking each level's owner and mode on the opened descriptor, so
// that nothing is renamed in between the check and the use.
#include "platform/root_append.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// Root's folder in which nobody else may change a name (a sticky one keeps what root owns in it).
bool RootOnly(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// One level below `parent`: never through a link that is not root's.
int OpenLevel(int parent, const std::string& level, bool checkRoot) {
  int fd = openat(parent, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && checkRoot && (errno == ELOOP || errno == ENOTDIR)) {
    struct stat link {};
    if (fstatat(parent, level.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        link.st_uid != 0) {
      return -1;
    }
    fd = openat(parent, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd >= 0 && checkRoot && !RootOnly(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenFolder(const std::filesystem::path& folder, bool makeFolder, bool root) {
  const std::filesystem::path path = folder.lexically_normal();
  if (!path.is_absolute()) return -1;
  if (!root) {
    // The caller's own rights: the folder's last level is not followed if it is a link.
    if (makeFolder) mkdir(path.c_str(), 0755);
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !RootOnly(fd)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::vector<std::string> levels;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) levels.push_back(part.string());
  }
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == "." || levels[i] == "..") {
      close(fd);
      return -1;
    }
    if (makeFolder && i + 1 == levels.size()) mkdirat(fd, levels[i].c_str(), 0755);
    int next = OpenLevel(fd, levels[i], true);
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

}  // namespace

bool FileIdentityIsRoot() {
  // An id that cannot be set returns the current one without changing it.
  return setfsuid(static_cast<uid_t>(-1)) == 0;
}

int OpenForAppend(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group,
                  bool makeFolder) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
  const bool root = FileIdentityIsRoot();
  int dir = OpenFolder(folder, makeFolder, root);
  if (dir < 0) return -1;
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool created = true;
  int fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = openat(dir, name.c_str(), flags);
  }
  close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (root && st.st_nlink != 1)) {
    close(fd);
    return -1;
  }
  if (created) {
    // A group or mode that cannot be set leaves the file as created; the line still goes in.
    bool shaped = group == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), group) == 0;
    shaped = fchmod(fd, mode) == 0 && shaped;  // the umask does not narrow it
    (void)shaped;
  }
  return fd;
}

}  // namespace platform
