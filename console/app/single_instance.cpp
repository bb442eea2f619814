// The kernel drops the lock when the process ends, crashed or not, so a stale lock file never blocks a start.
#include "console/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/app/user_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "QuelmoraDesktopTray.lock";
constexpr const char* kSocketName = "QuelmoraDesktopTray.sock";
constexpr const char kShow[] = "show";
constexpr int kConnectWaitMs = 1000;
constexpr int kConnectionLifeMs = 2000;  // a connection that sends nothing is dropped after this

int g_lockFd = -1;  // held, never closed, for the life of the process

// A folder only its owner may enter, owned by uid, and not a link.
bool PrivateFolder(const fs::path& folder, uid_t uid) {
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool SocketAddress(sockaddr_un& address, socklen_t& length) {
  const fs::path folder = SingleInstanceFolder();
  if (folder.empty()) return false;
  const std::string path = (folder / kSocketName).string();
  std::memset(&address, 0, sizeof(address));
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// One connection of a later start: reads at most a few bytes and calls back on "show".
class ShowConnection : public QObject {
 public:
  ShowConnection(int fd, std::function<void()> onShow, QObject* parent)
      : QObject(parent), fd_(fd), onShow_(std::move(onShow)), notifier_(fd, QSocketNotifier::Read, this) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { OnRead(); });
    QTimer::singleShot(kConnectionLifeMs, this, [this] { Finish(); });
  }
  ~ShowConnection() override {
    if (fd_ >= 0) close(fd_);
  }

 private:
  void OnRead() {
    char buf[16];
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) received_.append(buf, static_cast<size_t>(n));
    if (n <= 0 || received_.size() >= sizeof(kShow) - 1) {
      if (received_.compare(0, sizeof(kShow) - 1, kShow) == 0 && onShow_) onShow_();
      Finish();
    }
  }
  void Finish() {
    notifier_.setEnabled(false);
    deleteLater();
  }

  int fd_;
  std::function<void()> onShow_;
  QSocketNotifier notifier_;
  std::string received_;
};

}  // namespace

fs::path SingleInstanceFolder() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return v;
  const uid_t owner = UserFilesOwner();
  if (owner != geteuid()) {
    const fs::path run = fs::path("/run/user") / std::to_string(owner);
    if (PrivateFolder(run, owner)) return run;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp && *tmp == '/' ? tmp : "/tmp") / ("quelmora-" + std::to_string(owner));
  {
    UserFileIdentity identity;
    mkdir(folder.c_str(), 0700);
  }
  return PrivateFolder(folder, owner) ? folder : fs::path();
}

SingleInstance::~SingleInstance() {
  if (listenFd_ < 0) return;
  delete notifier_;
  close(listenFd_);
  // The lock is still held here, so the name is still this console's to remove.
  sockaddr_un address;
  socklen_t length = 0;
  if (SocketAddress(address, length)) {
    UserFileIdentity identity;
    unlink(address.sun_path);
  }
}

bool SingleInstance::Acquire() {
  if (g_lockFd >= 0) return true;
  const fs::path folder = SingleInstanceFolder();
  if (folder.empty()) return true;
  int fd = -1;
  {
    UserFileIdentity identity;
    fd = open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return true;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return !held;
  }
  g_lockFd = fd;
  return true;
}

bool SingleInstance::Listen(std::function<void()> onShow) {
  if (listenFd_ >= 0) return true;
  sockaddr_un address;
  socklen_t length = 0;
  if (!SocketAddress(address, length)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  {
    // Whoever holds the lock owns the name: a socket file left by a crashed console is replaced. Made with the
    // user's identity, so the user's later starts may connect to an elevated copy's socket.
    UserFileIdentity identity;
    unlink(address.sun_path);
    const mode_t old = umask(077);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    umask(old);
    if (!bound || listen(fd, 8) != 0) {
      close(fd);
      return false;
    }
  }
  listenFd_ = fd;
  onShow_ = std::move(onShow);
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { OnAccept(); });
  return true;
}

void SingleInstance::OnAccept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only the user's own starts (or root's) may bring this console to the front.
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool trusted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                         (cred.uid == 0 || cred.uid == geteuid() || cred.uid == UserFilesOwner());
    if (!trusted) {
      close(fd);
      continue;
    }
    new ShowConnection(fd, onShow_, this);
  }
}

bool SingleInstance::SendShow() {
  sockaddr_un address;
  socklen_t length = 0;
  if (!SocketAddress(address, length)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (!ok && (errno == EAGAIN || errno == EINPROGRESS)) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof(error);
    ok = poll(&p, 1, kConnectWaitMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  if (ok) ok = send(fd, kShow, sizeof(kShow) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kShow) - 1);
  close(fd);
  return ok;
}
