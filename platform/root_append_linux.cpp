// Walks the folder level by level with openat, checking each level's owner and mode on the opened descriptor, so
// that nothing is renamed in between the check and the use.
#include "platform/root_append.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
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

// The folder's descriptor. With `makeFolder` its last level is created (`lastMode`), with `makeLevels` every
// missing level (0755, the last `lastMode`). With `shared` a root thread accepts a last level that a group may
// write to, as long as it is root's and no link.
int OpenFolder(const std::filesystem::path& folder, bool makeFolder, bool root, bool makeLevels = false,
               mode_t lastMode = 0755, bool shared = false) {
  const std::filesystem::path path = folder.lexically_normal();
  if (!path.is_absolute()) return -1;
  if (!root) {
    // The caller's own rights: the folder's last level is not followed if it is a link.
    if (makeLevels) {
      std::filesystem::path made;
      for (const auto& part : path) {
        made /= part;
        if (made != path && made != made.root_path()) mkdir(made.c_str(), 0755);
      }
    }
    if (makeFolder || makeLevels) mkdir(path.c_str(), lastMode);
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
    const bool last = i + 1 == levels.size();
    if ((makeFolder && last) || makeLevels) mkdirat(fd, levels[i].c_str(), last ? lastMode : 0755);
    int next = -1;
    if (last && shared) {
      next = openat(fd, levels[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (next >= 0 && (fstat(next, &st) != 0 || st.st_uid != 0)) {
        close(next);
        next = -1;
        errno = EPERM;
      }
    } else {
      next = OpenLevel(fd, levels[i], true);
    }
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// A fresh name beside `name` in the folder, made O_EXCL without following a link.
int CreateTemporaryAt(int dir, const std::string& name, std::string& temporary) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(entropy()));
    temporary = "." + name + suffix;
    int fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool FileIdentityIsRoot() {
  // An id that cannot be set returns the current one without changing it.
  return setfsuid(static_cast<uid_t>(-1)) == 0;
}

namespace {

// The file `name` in the folder (checked as OpenForAppend says), opened with `flags` on top of O_WRONLY.
int OpenFileIn(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group,
               bool makeFolder, int flags) {
  if (!ValidName(name)) return -1;
  const bool root = FileIdentityIsRoot();
  int dir = OpenFolder(folder, makeFolder, root);
  if (dir < 0) return -1;
  flags |= O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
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

}  // namespace

int OpenForAppend(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group,
                  bool makeFolder) {
  return OpenFileIn(folder, name, mode, group, makeFolder, O_APPEND);
}

int OpenForRewrite(const std::filesystem::path& folder, const std::string& name, mode_t mode, gid_t group) {
  int fd = OpenFileIn(folder, name, mode, group, false, 0);
  // Emptied only once it is known to be the file it should be.
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  if (fd >= 0) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

int OpenRootOnlyFolder(const std::filesystem::path& folder) { return OpenFolder(folder, false, true); }

int OpenFolderForNames(const std::filesystem::path& folder, bool makeLevels, mode_t mode) {
  return OpenFolder(folder, false, FileIdentityIsRoot(), makeLevels, mode, true);
}

bool ReplaceFileAt(int dir, const std::string& name, const void* data, size_t size, mode_t mode) {
  if (dir < 0 || !ValidName(name)) return false;
  std::string temporary;
  int fd = CreateTemporaryAt(dir, name, temporary);
  if (fd < 0) return false;
  const char* from = static_cast<const char*>(data);
  bool ok = true;
  while (ok && size > 0) {
    ssize_t n = write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      from += n;
      size -= static_cast<size_t>(n);
    }
  }
  ok = fchmod(fd, mode) == 0 && ok;
  ok = close(fd) == 0 && ok;
  // The rename replaces whatever is under the name (a link included) and never writes through it.
  ok = ok && renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
  if (!ok) unlinkat(dir, temporary.c_str(), 0);
  return ok;
}

}  // namespace platform
