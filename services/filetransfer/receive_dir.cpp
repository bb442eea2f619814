// The receive directory's levels, access rule and free space on Linux: the folder opened level by level,
// fchown/fchmod on the opened directory, statvfs.
#include "services/filetransfer/receive_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

#include "engine/base/engine_log.h"
#include "platform/root_append.h"

namespace qm {
namespace {

// The group of the machine's console users, made by the installer.
constexpr const char* kReceiveGroup = "quelmora";

// Looks the group up; true with found = false when it does not exist, false on a lookup error (errno set).
bool LookUpReceiveGroup(bool& found, gid_t& gid) {
  found = false;
  std::vector<char> buffer(16384);
  group entry;
  group* result = nullptr;
  int rc = ::getgrnam_r(kReceiveGroup, &entry, buffer.data(), buffer.size(), &result);
  if (rc != 0) {
    // "No such group" surfaces as one of these depending on the name service; it is not an error.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return true;
    errno = rc;
    return false;
  }
  if (result) {
    found = true;
    gid = result->gr_gid;
  }
  return true;
}

}  // namespace

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
  if (!path.empty()) ::mkdir(path.c_str(), 0770);
}

int OpenReceiveDir(const std::string& dir) {
  if (dir.empty()) return -1;
  return platform::OpenFolderForNames(dir, true, 0770);
}

bool PrepareReceiveDir(const std::string& dir) {
  if (dir.empty()) return false;
  bool grouped = false;
  gid_t gid = 0;
  if (!LookUpReceiveGroup(grouped, gid)) {
    EngineLog(Warning, "互传：接收目录权限模板创建失败（%lu）", (unsigned long)errno);
    return false;
  }
  // The rule is applied to the opened directory, reached without following anyone else's links, so that a path
  // swapped in between cannot redirect it; and only to a folder of this process's own (root's for root).
  int fd = OpenReceiveDir(dir);
  bool ok = fd >= 0;
  struct stat st {};
  if (ok && (::fstat(fd, &st) != 0 || st.st_uid != (platform::FileIdentityIsRoot() ? 0 : ::geteuid()))) {
    ok = false;
    errno = EPERM;
  }
  if (ok && grouped) ok = ::fchown(fd, (uid_t)-1, gid) == 0;
  if (ok) ok = ::fchmod(fd, grouped ? 02770 : 0700) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    EngineLog(Warning, "互传：接收目录权限设置失败（%lu）", (unsigned long)err);
    return false;
  }
  EngineLog(Info, "互传：接收目录权限已放开（Users 可读写删除）%s", dir.c_str());
  return true;
}

bool AvailableBytes(const std::string& path, uint64_t& bytes) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return false;
  bytes = uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
  return true;
}

}  // namespace qm
