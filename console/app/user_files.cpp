// setfsuid keeps the switch on this thread only, so other threads of an elevated copy keep root's rights.
#include "console/app/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/known_folders.h"
#include "platform/privilege.h"

namespace {

// Answers only when both ids are known: the group comes from the password database, so a user
// without an entry there counts as no elevating user and the callers carry on with the process's
// own identity.
bool ElevatingUser(uid_t& uid, gid_t& gid) {
  if (!platform::PkexecUser(uid)) return false;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 for an unknown user and then leaves `found` null, so both are
  // tested.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  gid = found->pw_gid;
  return true;
}

}  // namespace

uid_t UserFilesOwner() {
  uid_t uid = 0;
  gid_t gid = 0;
  if (ElevatingUser(uid, gid)) return uid;
  return geteuid();
}

UserFileIdentity::UserFileIdentity() {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!ElevatingUser(uid, gid)) return;
  // Both calls return the previous id, which the destructor puts back; that is what lets an inner
  // scope end in the outer one's identity.
  previousGid_ = static_cast<gid_t>(setfsgid(gid));
  previousUid_ = static_cast<uid_t>(setfsuid(uid));
  switched_ = true;
}

UserFileIdentity::~UserFileIdentity() {
  if (!switched_) return;
  setfsuid(previousUid_);
  setfsgid(previousGid_);
}

MachineFileIdentity::MachineFileIdentity() {
  if (geteuid() != 0) return;
  previousUid_ = static_cast<uid_t>(setfsuid(0));
  previousGid_ = static_cast<gid_t>(setfsgid(0));
  // Inside a UserFileIdentity for uid 1000 the previous uid is 1000 and is restored later; when
  // both were 0 already, the destructor has nothing to do.
  switched_ = previousUid_ != 0 || previousGid_ != 0;
}

MachineFileIdentity::~MachineFileIdentity() {
  if (!switched_) return;
  setfsgid(previousGid_);
  setfsuid(previousUid_);
}

bool EnsureUserFolder(const std::filesystem::path& folder) {
  UserFileIdentity identity;
  // New levels are the user's own, as the per-user config folders are meant to be.
  return platform::MakePrivateFolders(folder);
}

bool WriteUserFile(const std::filesystem::path& folder, const std::string& name, const std::string& content) {
  // A slash would lead openat out of the folder opened below.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  UserFileIdentity identity;
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) return false;
  struct stat st {};
  // Only a regular file is written to; a device or pipe of that name gives false.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. A failure midway leaves
  // a shortened file behind.
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that surfaced late, so it counts as well.
  if (close(fd) != 0) ok = false;
  return ok;
}
