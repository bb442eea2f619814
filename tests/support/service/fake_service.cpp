// The fake background service: an accept thread and one thread per connection, all woken by one eventfd.
#include "tests/support/service/fake_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/json/json_value.h"

namespace qmtest {
namespace {

// Larger requests than any test sends are dropped rather than buffered.
constexpr uint32_t kMaxRequestBytes = 64u << 20;

}  // namespace

// Shifting out one byte at a time gives little-endian order whatever the host's own order: n = 300
// (0x12C) becomes the bytes 2C 01 00 00.
std::string PipeLength(uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(n & 0xFF);
  out[1] = static_cast<char>((n >> 8) & 0xFF);
  out[2] = static_cast<char>((n >> 16) & 0xFF);
  out[3] = static_cast<char>((n >> 24) & 0xFF);
  return out;
}

std::string PipeFrame(const std::string& body) { return PipeLength(static_cast<uint32_t>(body.size())) + body; }

ServiceAction ServiceAction::Reply(const std::string& body, uint32_t delayMs) {
  ServiceAction a;
  a.frame = PipeFrame(body);
  a.delayMs = delayMs;
  return a;
}

// The frame stays empty, so Serve's WriteAll succeeds without sending anything and control goes
// straight to the hold at the end.
ServiceAction ServiceAction::Silence() {
  ServiceAction a;
  a.holdOpen = true;
  return a;
}

ServiceAction ServiceAction::CloseEarly() { return ServiceAction(); }

// The header carries `announced` rather than body.size(): 100 with a 5-byte body leaves the client
// 95 bytes short when the connection closes.
ServiceAction ServiceAction::WrongLength(uint32_t announced, const std::string& body) {
  ServiceAction a;
  a.frame = PipeLength(announced) + body;
  return a;
}

// `bytesSent` counts the 4 header bytes too, so 6 sends the whole header and 2 bytes of the body.
// A value past the frame's end sends the full frame.
ServiceAction ServiceAction::StallMidReply(const std::string& body, size_t bytesSent) {
  ServiceAction a;
  a.frame = PipeFrame(body).substr(0, bytesSent);
  a.holdOpen = true;
  return a;
}

ServiceAction ServiceAction::Trickle(const std::string& body, uint32_t intervalMs) {
  ServiceAction a;
  a.frame = PipeFrame(body);
  a.byteIntervalMs = intervalMs;
  return a;
}

ServiceAction ServiceAction::NoRead() {
  ServiceAction a;
  a.readRequest = false;
  a.holdOpen = true;
  return a;
}

FakeService::~FakeService() { Stop(); }

bool FakeService::Start(const std::string& socketPath, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zero-initialised addr already
  // supplies.
  if (socketPath.size() >= sizeof addr.sun_path) {
    error = "socket path too long";
    return false;
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // bind fails on a path that already exists, so a socket file left by an earlier run has to go
  // first.
  unlink(socketPath.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0) {
    error = std::string("bind/listen: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    unlink(socketPath.c_str());
    return false;
  }
  path_ = socketPath;
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeService::Stop() {
  // The exchange lets one call do the teardown; a repeated Stop, the destructor after Stop, or a
  // Stop without a successful Start returns here.
  if (!running_.exchange(false)) return;
  uint64_t one = 1;
  // Nothing reads the eventfd, so this single write leaves it readable for good and wakes every
  // thread polling it, now or later.
  ssize_t w = write(wakeFd_, &one, sizeof one);
  (void)w;
  // Only the accept thread adds to connections_, so once it is joined the swap below takes the
  // complete list.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
  }
  // Joined without mutex_, because a Serve thread may still need it to finish. The descriptors are
  // closed only afterwards, since those threads poll wakeFd_.
  for (std::thread& t : threads) t.join();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = -1;
  wakeFd_ = -1;
  unlink(path_.c_str());
}

void FakeService::Script(const std::string& cmd, std::vector<ServiceAction> actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[cmd] = std::move(actions);
}

// From here on each connection that reaches the check in Serve gets this action, ahead of any
// per-command script, and its request is not recorded.
void FakeService::ScriptUnread(ServiceAction action) {
  std::lock_guard<std::mutex> lock(mutex_);
  unreadScripted_ = true;
  unread_ = std::move(action);
  unread_.readRequest = false;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeService::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectionCount_;
}

bool FakeService::WaitForRequests(size_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

// Takes mutex_ itself, so the caller must not hold it. With the script {A, B}, successive requests
// get A, B, B, because the last entry is never erased.
ServiceAction FakeService::NextAction(const std::string& cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(cmd);
  if (it == scripts_.end() || it->second.empty()) return ServiceAction::Reply("{\"ok\":true}");
  ServiceAction a = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return a;
}

void FakeService::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Non-blocking, so that ReadExact and WriteAll get EAGAIN and can wait on the socket and
    // wakeFd_ together instead of being stuck in recv or send.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    ++connectionCount_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// A sleep that Stop can cut short: only a poll that runs to its timeout returns 0 and so yields
// true.
bool FakeService::Pause(uint32_t ms) {
  pollfd p{wakeFd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(ms));
  return r == 0;
}

// Returns true at once for n = 0, which is how a request with an empty body passes. A peer that
// closes before n bytes arrive gives false.
bool FakeService::ReadExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
  }
  return true;
}

bool FakeService::WriteAll(int fd, const char* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
  }
  return true;
}

void FakeService::Serve(int fd) {
  ServiceAction action;
  bool unread = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadScripted_) {
      unread = true;
      action = unread_;
    }
  }
  if (!unread) {
    char header[4];
    if (!ReadExact(fd, header, 4)) {
      close(fd);
      return;
    }
    RecordedRequest req;
    // Going through unsigned char prevents sign extension: where char is signed, 0x80 would
    // otherwise widen to 0xFFFFFF80 and spoil the upper bytes.
    req.announcedLength = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24);
    // Checked before the resize, so a bogus header cannot trigger a huge allocation. Such a
    // request is neither recorded nor answered.
    if (req.announcedLength > kMaxRequestBytes) {
      close(fd);
      return;
    }
    req.body.resize(req.announcedLength);
    if (!ReadExact(fd, req.body.data(), req.body.size())) {
      close(fd);
      return;
    }
    qm::JsonValue doc;
    if (qm::ParseJson(req.body, doc)) req.cmd = doc.GetString("cmd");
    // The action is taken before the request is recorded, so a test that calls Script after
    // WaitForRequests returns cannot change the answer to this request.
    action = NextAction(req.cmd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    // Notified before any delay or reply, so a waiting test can go on while the client is still
    // waiting for its answer.
    changed_.notify_all();
  }

  bool alive = action.delayMs == 0 || Pause(action.delayMs);
  if (alive) {
    if (action.byteIntervalMs == 0) {
      alive = WriteAll(fd, action.frame.data(), action.frame.size());
    } else {
      for (size_t i = 0; alive && i < action.frame.size(); ++i) {
        // The pause follows the last byte too: a 10-byte frame at 20 ms keeps the connection open
        // for about 200 ms.
        alive = WriteAll(fd, action.frame.data() + i, 1) && Pause(action.byteIntervalMs);
      }
    }
  }
  if (alive && action.holdOpen) {
    // Only wakeFd_ is watched, so a client hanging up does not end the hold; Stop does.
    pollfd p{wakeFd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  close(fd);
}

}  // namespace qmtest
