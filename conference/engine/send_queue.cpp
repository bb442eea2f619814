// Send queue of one conference connection and the socket helpers of host and member.
#include "conference/engine/send_queue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace qmconf {

// Moves a connection's outgoing traffic onto a thread of its own and supplies the socket helpers
// that connect, read and write. Enqueue and SetVideo only change state under lock and wake
// SenderThread, which empties the frame queue first and then sends the newest picture or, after an
// idle spell, a keep-alive Video. Frames leave through SendFrame and SendAll; ReadFrame takes the
// same 5-byte header apart through RecvExact. A failed send ends the thread, and Start then has no
// effect until Stop has run.
SendQueue::~SendQueue() { Stop(); }

void SendQueue::Start(int sock) {
  std::lock_guard<std::mutex> g(lock);
  if (thread.joinable() || running) return;
  socket = sock;
  running = true;
  alive = true;
  thread = std::thread([this] { SenderThread(); });
}

void SendQueue::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(lock);
    running = false;
    // Taken out under the lock: the owner and Stop of the whole conference may stop one queue at once.
    if (!thread.joinable() || thread.get_id() != std::this_thread::get_id()) t = std::move(thread);
  }
  wake.notify_all();
  // Called on the sending thread itself, t is empty here, so the thread does not join itself. For
  // other callers the join also waits for a send already under way, because wake only ends the
  // wait for work.
  if (t.joinable()) t.join();
  alive = false;
}

namespace {

template <typename Push>
bool EnqueueFrame(SendQueue& q, size_t size, Push push) {
  {
    std::lock_guard<std::mutex> g(q.lock);
    // Tested before the push and strict: with a bound of 400, a frame is still taken while 400
    // wait, which makes 401.
    if (q.queue.size() > kQueueMaxFrames) return false;
    // An empty queue takes a frame of any size; otherwise a payload above the byte bound would be
    // refused on every retry. Only payload bytes are counted, not headers.
    if (!q.queue.empty() && q.queuedBytes + size > kQueueMaxBytes) return false;
    q.queuedBytes += size;
    push();
  }
  q.wake.notify_one();
  return true;
}

}  // namespace

bool SendQueue::Enqueue(ConfMsgType type, Bytes payload) {
  // Read first, because the push moves payload away.
  size_t size = payload.size();
  return EnqueueFrame(*this, size, [&] { queue.push_back(QueuedFrame{uint8_t(type), std::move(payload), nullptr}); });
}

bool SendQueue::Enqueue(ConfMsgType type, std::shared_ptr<const Bytes> payload) {
  if (!payload) return false;
  size_t size = payload->size();
  return EnqueueFrame(*this, size, [&] { queue.push_back(QueuedFrame{uint8_t(type), Bytes(), std::move(payload)}); });
}

void SendQueue::SetVideo(const Bytes& jpeg, int32_t width, int32_t height) {
  SetVideo(std::make_shared<const Bytes>(jpeg), width, height);
}

// Replaces a picture not yet sent, so a slow connection skips old pictures instead of piling them
// up. A null or empty jpeg goes out as an empty Video.
void SendQueue::SetVideo(std::shared_ptr<const Bytes> jpeg, int32_t width, int32_t height) {
  {
    std::lock_guard<std::mutex> g(lock);
    picture = std::move(jpeg);
    pictureWidth = width;
    pictureHeight = height;
    pictureWaiting = true;
  }
  wake.notify_one();
}

size_t SendQueue::QueuedCount() {
  std::lock_guard<std::mutex> g(lock);
  return queue.size();
}

size_t SendQueue::QueuedBytes() {
  std::lock_guard<std::mutex> g(lock);
  return queuedBytes;
}

namespace {

bool SendVideo(int sock, const std::shared_ptr<const Bytes>& jpeg, int32_t w, int32_t h) {
  if (!jpeg || jpeg->empty()) return SendFrame(sock, uint8_t(ConfMsgType::Video), nullptr, 0);
  Bytes payload;
  payload.reserve(8 + jpeg->size());
  PutU32(payload, uint32_t(w));
  PutU32(payload, uint32_t(h));
  payload.insert(payload.end(), jpeg->begin(), jpeg->end());
  return SendFrame(sock, uint8_t(ConfMsgType::Video), payload.data(), payload.size());
}

}  // namespace

void SendQueue::SenderThread() {
  uint64_t lastVideo = 0;
  std::shared_ptr<const Bytes> lastPicture;
  int32_t lastW = 0, lastH = 0;
  for (;;) {
    QueuedFrame frame;
    bool haveFrame = false;
    {
      std::unique_lock<std::mutex> g(lock);
      if (!running) break;
      // No predicate is needed: a spurious wake, a time-out or a SetVideo falls through to the
      // picture step. A SetVideo signal given while the thread was busy sending is lost, which
      // delays that picture by at most one wait.
      if (queue.empty()) wake.wait_for(g, std::chrono::milliseconds(kQueueWaitMs));
      if (!running) break;
      if (!queue.empty()) {
        frame = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= frame.Size();
        haveFrame = true;
      }
    }
    if (haveFrame) {
      if (!SendFrame(socket, frame.type, frame.Data(), frame.Size())) break;
      continue;
    }
    std::shared_ptr<const Bytes> pic;
    int32_t w = 0, h = 0;
    bool havePicture = false;
    {
      std::lock_guard<std::mutex> g(lock);
      if (pictureWaiting) {
        // Sharing the pointer lets the send run without the lock while SetVideo puts a newer
        // picture in the slot.
        pic = picture;
        w = pictureWidth;
        h = pictureHeight;
        pictureWaiting = false;
        havePicture = true;
      }
    }
    uint64_t now = MonotonicMs();
    if (havePicture) {
      if (!SendVideo(socket, pic, w, h)) break;
      lastVideo = now;
      // An empty picture clears this, so a later keep-alive cannot bring back the image from
      // before the camera was hidden.
      lastPicture = (pic && !pic->empty()) ? pic : nullptr;
      lastW = w;
      lastH = h;
    } else if (now - lastVideo > kIdleVideoMs) {
      std::shared_ptr<const Bytes> again = repeatPicture.load() ? lastPicture : nullptr;
      if (!SendVideo(socket, again, lastW, lastH)) break;
      lastVideo = now;
    }
  }
  alive = false;
  wake.notify_all();
}

bool SendAll(int sock, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the process. A short send just moves p on.
    ssize_t n = ::send(sock, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

// The length goes low byte first and counts the payload only: 1000 bytes give E8 03 00 00, then
// the type. Header and payload are separate sends, so two threads must not write frames to one
// socket at once.
bool SendFrame(int sock, uint8_t type, const uint8_t* payload, size_t length) {
  uint8_t head[kFrameHeaderBytes];
  uint32_t n = uint32_t(length);
  head[0] = uint8_t(n);
  head[1] = uint8_t(n >> 8);
  head[2] = uint8_t(n >> 16);
  head[3] = uint8_t(n >> 24);
  head[4] = type;
  if (!SendAll(sock, head, sizeof head)) return false;
  return length == 0 || SendAll(sock, payload, length);
}

// With a receive time-out set, its expiry also ends here as false, and the bytes read so far are
// gone from the stream.
bool RecvExact(int sock, void* data, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::recv(sock, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

int ConnectConferenceHost(const std::string& hostIp, std::string& error, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = "创建套接字失败";
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  char buf[256];
  if (inet_pton(AF_INET, hostIp.c_str(), &addr.sin_addr) != 1) {
    snprintf(buf, sizeof buf, "连接 %s 失败（错误 %d）", hostIp.c_str(), EINVAL);
    error = buf;
    ::close(s);
    return -1;
  }
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    int code = errno;
    // A refusal on loopback is reported at once here; it is the same outcome as a refusal seen after the wait.
    if (code != ECONNREFUSED) {
      snprintf(buf, sizeof buf, "连接 %s 失败（错误 %d）", hostIp.c_str(), code);
      error = buf;
      ::close(s);
      return -1;
    }
    snprintf(buf, sizeof buf, "连接 %s:%u 超时（发起人未在会议中，或被防火墙拦住）", hostIp.c_str(), unsigned(port));
    error = buf;
    ::close(s);
    return -1;
  }
  pollfd pfd{s, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, kConnectTimeoutMs);
  } while (r < 0 && errno == EINTR);
  int soError = 0;
  socklen_t len = sizeof soError;
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded. r is 0
  // when the time limit passed.
  if (r <= 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    snprintf(buf, sizeof buf, "连接 %s:%u 超时（发起人未在会议中，或被防火墙拦住）", hostIp.c_str(), unsigned(port));
    error = buf;
    ::close(s);
    return -1;
  }
  // Back to blocking, since SendAll and RecvExact would take EAGAIN for a lost connection.
  fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Reading single bytes leaves everything after the line feed in the socket for the next reader. A
// full buffer also counts as success: size 8 keeps 7 characters, and the rest of the line stays
// unread.
bool ReadLineFromSocket(int sock, char* buffer, size_t size) {
  if (size == 0) return false;
  size_t kept = 0;
  while (kept + 1 < size) {
    char c;
    ssize_t n;
    do {
      n = ::recv(sock, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      buffer[kept] = 0;
      return false;
    }
    if (c == '\r') continue;
    if (c == '\n') break;
    buffer[kept++] = c;
  }
  buffer[kept] = 0;
  return true;
}

bool ReadLineBefore(int sock, char* buffer, size_t size, uint64_t deadlineMs) {
  if (size == 0) return false;
  size_t kept = 0;
  buffer[0] = 0;
  while (kept + 1 < size) {
    uint64_t now = MonotonicMs();
    if (now >= deadlineMs) break;
    pollfd pfd{sock, POLLIN, 0};
    // The remaining time is worked out again for each byte, so a slow trickle cannot extend the
    // deadline.
    int r = ::poll(&pfd, 1, int(deadlineMs - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; EAGAIN goes
    // back to the poll.
    ssize_t n = ::recv(sock, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n != 1) break;
    if (c == '\r') continue;
    if (c == '\n') {
      buffer[kept] = 0;
      return true;
    }
    buffer[kept++] = c;
  }
  buffer[kept] = 0;
  // True only when the loop ended on a full buffer; after a time-out or lost connection the
  // partial text is kept but the result is false.
  return kept + 1 >= size;
}

int ReadFrame(int sock, uint8_t& type, Bytes& payload) {
  uint8_t head[kFrameHeaderBytes];
  if (!RecvExact(sock, head, sizeof head)) return 0;
  uint32_t n = GetU32(head);
  // Checked before resize, so an announced length cannot force a larger allocation. The payload
  // stays unread, so no further frame can be read from this stream.
  if (n > kMaxFrameBytes) return -1;
  type = head[4];
  payload.resize(n);
  if (n && !RecvExact(sock, payload.data(), n)) return 0;
  return 1;
}

void SetReceiveTimeout(int sock, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The shutdown wakes a thread still blocked on this socket, which close alone need not do.
void CloseSocket(int sock) {
  if (sock < 0) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace qmconf
