// The remembered join files: bounded reads, atomic replacement, and a token only its owner can reach.
#include "console/mainwnd/join_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/app/user_files.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace joinsettings {

namespace {

bool Write(const char* name, const QString& text, mode_t mode) {
  UserFileIdentity identity;
  const fs::path folder = Folder();
  if (!EnsureUserFolder(folder)) return false;
  const std::string bytes = text.toUtf8().toStdString();
  std::string error;
  return platform::WriteFileAtomically((folder / name).string(), bytes.data(), bytes.size(), mode, error);
}

}  // namespace

fs::path Folder() { return platform::AppDataDir() / "Quelmora"; }

bool ReadText(const char* name, int limit, QString& text) {
  UserFileIdentity identity;
  // Non-blocking, so a pipe in the file's place cannot hold the start until someone writes to it.
  const int fd = open((Folder() / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::vector<char> buf(static_cast<size_t>(limit));
  size_t got = 0;
  bool ok = true;
  while (got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) return false;
  text = QString::fromUtf8(buf.data(), static_cast<qsizetype>(got));
  return true;
}

bool SaveToken(const QString& token) {
  {
    UserFileIdentity identity;
    const fs::path folder = Folder();
    if (!EnsureUserFolder(folder)) return false;
    // The token is a credential: nobody but the owner may list or enter the folder it lies in.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 077) != 0 && st.st_uid == UserFilesOwner()) chmod(folder.c_str(), st.st_mode & 0700);
    if (lstat(folder.c_str(), &st) != 0 || (st.st_mode & 077) != 0) return false;
  }
  return Write(kTokenFile, token, 0600);
}

bool SaveNetwork(const QString& networkId) { return Write(kNetworkFile, networkId, 0644); }

bool JoinHintMarked() {
  UserFileIdentity identity;
  struct stat st {};
  return lstat((Folder() / kJoinHintFile).c_str(), &st) == 0;
}

bool MarkJoinHint() {
  UserFileIdentity identity;
  const fs::path folder = Folder();
  if (!EnsureUserFolder(folder)) return false;
  return WriteUserFile(folder, kJoinHintFile, std::string());
}

}  // namespace joinsettings
