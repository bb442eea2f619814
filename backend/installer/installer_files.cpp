// File helpers on descriptors: O_NOFOLLOW opens, openat/unlinkat for trees, exclusive creation for new files.
#include "backend/installer/installer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "backend/installer/installer_constants.h"
#include "backend/utf8_convert.h"
#include "platform/known_folders.h"

namespace installer {
namespace {

// Reads, copies, creates and removes files for the installer, working on opened descriptors so
// that the object that was checked is the one then used. Reads go through ReadRegular, which
// checks type and size before it takes any bytes. The two writers create their target exclusively,
// send the bytes through WriteAll, set the mode, close, and remove the new file if a step failed.
// DeleteTree opens a folder and hands it to EmptyFolder, which calls itself for subfolders.
// MakeSetupFolder must run DeleteTree before it creates and checks its own folder. Nothing is kept
// between calls.
bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a regular file (not a link, not blocking on a FIFO) of at most `limit` bytes.
bool ReadRegular(const std::string& path, int64_t limit, std::string& out, struct stat* info, bool* missing) {
  out.clear();
  if (missing) *missing = false;
  // A FIFO without a writer opens at once because of O_NONBLOCK, and the S_ISREG test below then
  // refuses it. O_NOFOLLOW covers only the last part of the path; links in the folders before it
  // are still followed.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  if (ok) {
    // The size seen by fstat fixes how much is read. A file that grows meanwhile is cut there; one
    // that shrinks from 100 to 60 bytes ends the loop at 60, and the second resize drops the
    // unused 40.
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    if (info) *info = st;
  }
  close(fd);
  return ok;
}

// Empties the opened folder; depth bounds the descent so a deep tree cannot use up the descriptors.
void EmptyFolder(int dirFd, int depth) {
  // From here the stream owns dirFd and closedir closes it. Only when fdopendir fails is the
  // descriptor still ours to close.
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  std::vector<std::string> files;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link to a folder is reported as a link, so it lands in `files` and is unlinked itself
    // instead of being entered.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // At depth 0 the subfolder is not entered, so the removal below works only if it is already
      // empty. Each level keeps its own descriptor open: a start at 64 means at most 65 open
      // folders.
      if (depth > 0) {
        int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) EmptyFolder(sub, depth - 1);
      }
      unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
    } else {
      files.push_back(name);
    }
  }
  // These names are unlinked after readdir has finished, so the removals do not change the folder
  // while it is being read.
  for (const std::string& name : files) unlinkat(dirfd(dir), name.c_str(), 0);
  closedir(dir);
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string ModuleFilePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long path silently. A completely filled buffer may be
  // such a cut, so it counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string WideToUtf8String(const QString& text) { return CStringToUtf8String(text); }

std::string ReadSmallTextFile(const std::string& path) {
  std::string bytes;
  if (!ReadRegular(path, kSmallTextFileMax, bytes, nullptr, nullptr)) return {};
  if (bytes.size() > 2 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

void DeleteTree(const std::string& folder) {
  if (folder.empty()) return;
  // The open fails for a link or a plain file. The branch below then removes that object itself,
  // while a real folder that cannot be opened stays.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(folder.c_str());
    return;
  }
  // EmptyFolder takes over fd and closes it. If anything inside could not be removed, rmdir fails
  // and the folder stays, without a report to the caller.
  EmptyFolder(fd, 64);
  rmdir(folder.c_str());
}

std::string MakeSetupFolder() {
  const std::string parent = JoinPath(platform::TempDir().string(), kSetupFolderName);
  DeleteTree(parent);
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone may have made it again in between: it must be our own real folder that nobody else can enter.
  struct stat st {};
  if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 02700, such as one
  // that inherited setgid, is also set back to 0700.
  if ((st.st_mode & 07777) != 0700 && chmod(parent.c_str(), 0700) != 0) return {};
  // mkdtemp replaces the six X in place, so `pattern` holds the finished path afterwards.
  std::string pattern = JoinPath(parent, "run-XXXXXX");
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

bool CopyFileNoFollow(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // An existing file or link at `to` makes this fail, and the early return leaves it untouched:
  // the unlink further down only ever meets a file created here.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  // The umask trims the mode given to open: 0755 under umask 077 becomes 0700. fchmod sets the
  // full mode. The call stands before `&& ok` so that it runs after a failed copy too.
  ok = fchmod(out, mode) == 0 && ok;
  // close can still report a write error, so its result counts before the copy is called complete.
  ok = close(out) == 0 && ok;
  if (!ok) unlink(to.c_str());
  return ok;
}

bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size());
  // As in CopyFileNoFollow, the mode is set past the umask and the descriptor is closed even when
  // the write failed.
  ok = fchmod(fd, mode) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

bool ReadUserFile(const std::string& path, uid_t owner, std::string& content) {
  struct stat st {};
  if (!ReadRegular(path, kSmallTextFileMax, content, &st, nullptr)) return false;
  // Only the user's own file: anything else reached through the user's folders (a linked folder, a hard link)
  // must not be read on the user's behalf.
  if (st.st_uid != owner) {
    content.clear();
    return false;
  }
  return true;
}

}  // namespace installer
