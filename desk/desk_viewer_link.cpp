// The viewer's connection: hello with the version fallback, the receive thread and the input writers.
#include "desk/desk_viewer_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "desk/desk_image.h"
#include "desk/desk_protocol.h"
#include "platform/clock.h"

namespace qm {
namespace {

// Feeds both the connect deadline and the answer timing in ConnectNow, so only differences between
// two calls matter.
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

// timeval wants the microseconds below one million, so milliseconds are split: 1500 becomes 1 s
// and 500000 µs. On these sockets a value of 0 would mean waiting without limit.
void SetTimeouts(int fd, int sendMs, int recvMs) {
  timeval s{sendMs / 1000, (sendMs % 1000) * 1000};
  timeval r{recvMs / 1000, (recvMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof(s));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r));
}

// Decodes a whole version-1 picture at the size its header announced; a JPEG of any other size is refused before
// anything is allocated for it.
bool DecodeWholePicture(tjhandle& decoder, const std::vector<uint8_t>& jpeg, uint32_t width, uint32_t height,
                        std::vector<uint32_t>& out) {
  // The decoder belongs to the caller and is reused from picture to picture; it is made here on
  // first use and again after a failure has destroyed it.
  if (!decoder) decoder = tjInitDecompress();
  if (!decoder) return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp,
                                &colorspace) == 0 &&
            w > 0 && h > 0 && static_cast<uint32_t>(w) == width && static_cast<uint32_t>(h) == height;
  if (ok) {
    out.resize(static_cast<size_t>(w) * h);
    ok = tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                       reinterpret_cast<unsigned char*>(out.data()), w, w * 4, h, TJPF_BGRA, TJFLAG_FASTDCT) == 0;
  }
  if (!ok) {
    // A decoder left in an error state is not trusted with the next picture.
    tjDestroy(decoder);
    decoder = nullptr;
  }
  return ok;
}

// Connects without the socket's send time-out bounding the attempt (Linux would apply it to connect).
bool ConnectWithin(int fd, const sockaddr_in& addr, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!ok && errno == EINPROGRESS) {
    // A negative time-out counts as 0, so an attempt that does not complete at once then fails.
    // The deadline is absolute, so a poll interrupted by a signal resumes with only the time that
    // is left.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
      const uint64_t now = NowMs();
      if (now >= deadline) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = poll(&p, 1, static_cast<int>(deadline - now));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // poll also reports a refused or failed connect as an event, so only SO_ERROR tells whether
      // the socket is really connected.
      int error = 0;
      socklen_t length = sizeof(error);
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      break;
    }
  }
  // Blocking mode has to come back even after success, because the send and receive time-outs set
  // on the socket only bound blocking calls. If it cannot be restored, the attempt counts as
  // failed.
  return fcntl(fd, F_SETFL, flags) == 0 && ok;
}

// The connection's round trip as the kernel measured it; a connect whose SYN had to be sent again took far longer
// than one round trip, so its duration is only the fallback.
uint64_t RoundTripMs(int fd, uint64_t connectMs) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return connectMs;
  // The kernel gives microseconds: 35400 becomes 35, and a round trip below one millisecond
  // becomes 0.
  return info.tcpi_rtt / 1000u;
}

}  // namespace

DeskViewerLink::DeskViewerLink(DeskViewerSettings settings) : settings_(std::move(settings)) {}

DeskViewerLink::~DeskViewerLink() { Disconnect(); }

// Returns a connected socket that is still registered in pendingFd_, or -1 with the error set and
// nothing left open. Only a numeric IPv4 address is accepted, as no name is looked up. `first`
// merely chooses the wording of the error.
int DeskViewerLink::OpenSocket(const std::string& peer, std::string& error, bool first) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(settings_.port));
  if (inet_pton(AF_INET, peer.c_str(), &addr.sin_addr) != 1) {
    error = "对端地址无效：" + peer;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = first ? "本机无法建立 socket" : "重连对端失败";
    return -1;
  }
  SetTimeouts(fd, settings_.handshakeTimeoutMs, settings_.handshakeTimeoutMs);
  {
    // The cancel check and the registration share one lock. Disconnect therefore either finds the
    // socket and shuts it down, or has set cancel_ early enough to be seen here; a gap between the
    // two would let a cancelled connect run on to its time-out.
    std::lock_guard<std::mutex> lock(pendingLock_);
    if (cancel_) {
      close(fd);
      error = kDeskTextCancelled;
      return -1;
    }
    pendingFd_ = fd;
  }
  if (!ConnectWithin(fd, addr, settings_.connectTimeoutMs)) {
    Forget(fd);
    if (first) {
      char text[256];
      std::snprintf(text, sizeof(text), "连不上 %s 的桌面通道（对端需运行Quelmora桌面端，并已放行 TCP %u）",
                    peer.c_str(), static_cast<unsigned>(settings_.port));
      error = text;
    } else {
      error = "重连对端失败";
    }
    return -1;
  }
  return fd;
}

// Closes a socket of the connect under way; a cancel can no longer reach it.
void DeskViewerLink::Forget(int fd) {
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Cleared before the close, since the number may be reused at once and a cancel would then
    // shut down an unrelated socket.
    if (pendingFd_ == fd) pendingFd_ = -1;
  }
  close(fd);
}

bool DeskViewerLink::Connect(const std::string& peer, const std::string& code, std::string& error) {
  Disconnect();
  return ConnectNow(peer, code, error);
}

bool DeskViewerLink::BeginConnect(const std::string& peer, const std::string& code, std::function<void()> done,
                                  std::string& error) {
  Disconnect();
  error.clear();
  in_addr probe{};
  if (inet_pton(AF_INET, peer.c_str(), &probe) != 1) {
    error = "对端地址无效：" + peer;
    return false;
  }
  // The outcome fields need no lock: they are reset before the thread starts, written by it, and
  // read by FinishConnect after the join. `done` runs on the worker itself, so it must not call
  // FinishConnect or Disconnect, which would make the thread join itself.
  connectOk_ = false;
  connectError_.clear();
  try {
    connectThread_ = std::thread([this, peer, code, done = std::move(done)] {
      std::string why;
      connectOk_ = ConnectNow(peer, code, why);
      connectError_ = why;
      if (done) done();
    });
  } catch (const std::system_error&) {
    error = "本机无法建立 socket";
    return false;
  }
  return true;
}

bool DeskViewerLink::FinishConnect(std::string& error) {
  // No worker to join means that none was begun, that its outcome was already collected, or that
  // Disconnect joined it in the meantime; each is reported as cancelled.
  if (!connectThread_.joinable()) {
    error = kDeskTextCancelled;
    return false;
  }
  connectThread_.join();
  error = connectError_;
  return connectOk_;
}

bool DeskViewerLink::ConnectNow(const std::string& peer, const std::string& code, std::string& error) {
  error.clear();
  // A cancel must be able to stop every step: each socket is known to it until the connection is handed over.
  uint64_t started = NowMs();
  int fd = OpenSocket(peer, error, true);
  if (fd < 0) return false;
  // Measured before the hello goes out, so that the server's thinking time is not part of it.
  const uint64_t roundTripMs = RoundTripMs(fd, NowMs() - started);
  bool replied = false;
  uint64_t helloAt = NowMs();
  bool v2 = SendDeskHello(code, fd, kDeskMagicV2, replied);
  if (!v2) {
    // The time to the refusal tells its two causes apart. With a round trip of 40 ms and a margin
    // of 600, a refusal after 700 ms is a wrong code, while one after 45 ms leads to a second
    // connection with the older magic.
    uint64_t answerMs = NowMs() - helloAt;
    Forget(fd);
    if (!replied) {
      error = "发送握手失败";
      return false;
    }
    // A server that knows the newer magic answers a wrong code late; asking again with the older magic would only
    // count a second failure against this address.
    if (answerMs >= roundTripMs + static_cast<uint64_t>(settings_.codeRefusalMarginMs)) {
      error = kDeskTextWrongCode;
      return false;
    }
    fd = OpenSocket(peer, error, false);
    if (fd < 0) {
      // Only a cancel keeps its own text; other failures of the second connection get the one
      // reconnect message.
      if (error != kDeskTextCancelled) error = "重连对端失败";
      return false;
    }
    if (!SendDeskHello(code, fd, kDeskMagicV1, replied)) {
      Forget(fd);
      error = replied ? kDeskTextWrongCode : "发送握手失败";
      return false;
    }
  }
  // From here on reads may wait much longer than during the hello, because a still desktop can
  // leave the connection quiet; sends keep the shorter limit.
  SetTimeouts(fd, settings_.handshakeTimeoutMs, settings_.receiveTimeoutMs);
  {
    // The handover from pendingFd_ to socket_ is one step under the lock. A cancel that came
    // before it closes the socket here; one that comes later waits for the worker and then closes
    // it through socket_.
    std::lock_guard<std::mutex> lock(pendingLock_);
    pendingFd_ = -1;
    if (cancel_) {
      close(fd);
      error = kDeskTextCancelled;
      return false;
    }
    version2_ = v2;
    stopping_ = false;
    posted_ = 0;
    socket_ = fd;
  }
  return true;
}

void DeskViewerLink::Start(DeskViewerNotices notices) {
  // A receive thread that ended by itself is still joinable, so starting again takes a Disconnect
  // first. The notices are stored before the thread exists because it reads them without a lock.
  if (socket_ < 0 || receiveThread_.joinable()) return;
  notices_ = std::move(notices);
  receiveThread_ = std::thread([this] { ReceiveLoop(); });
}

void DeskViewerLink::Disconnect() {
  if (connectThread_.joinable()) {
    {
      // Shutting down wakes the worker in any step: a SYN still unanswered, a hello waiting for its answer.
      std::lock_guard<std::mutex> lock(pendingLock_);
      cancel_ = true;
      if (pendingFd_ >= 0) shutdown(pendingFd_, SHUT_RDWR);
    }
    connectThread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Reset only after the worker is joined; earlier, the worker could miss the cancel, and left
    // set it would stop the next connect.
    cancel_ = false;
  }
  // Set before the shutdown, so that ReceiveLoop takes the failing read as a wanted end and does
  // not report a closed connection.
  stopping_ = true;
  int fd = socket_.load();
  // Shut down first so the receive thread wakes, and close only after it is joined: the number could be reused.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (receiveThread_.joinable()) receiveThread_.join();
  if (fd >= 0) {
    // Taking the send lock keeps a writer from using the number while it is closed and perhaps
    // reused. The shutdown above has already released a writer blocked in a send.
    std::lock_guard<std::mutex> lock(sendLock_);
    socket_ = -1;
    close(fd);
  }
  std::lock_guard<std::mutex> lock(latestLock_);
  latest_ = DeskUpdate{};
  latestPending_ = false;
}

bool DeskViewerLink::TakeUpdate(DeskUpdate& out) {
  std::lock_guard<std::mutex> lock(latestLock_);
  if (!latestPending_) return false;
  // Swapping avoids copying the pixels and leaves the caller's old buffer in latest_ for the next
  // picture to fill. Its stale content is never handed out, as Offer rewrites every field before
  // setting latestPending_.
  std::swap(out, latest_);
  latestPending_ = false;
  return true;
}

bool DeskViewerLink::Offer(bool noDesktop, const uint32_t* pixels, int width, int height) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(latestLock_);
    // Three offers before the window takes one add 2 to the skipped count and give a single
    // notice, since only the change from nothing waiting to something waiting is told.
    if (latestPending_) ++skipped_;
    latest_.noDesktop = noDesktop;
    latest_.frame.width = noDesktop ? 0 : width;
    latest_.frame.height = noDesktop ? 0 : height;
    if (noDesktop) {
      latest_.frame.pixels.clear();
    } else {
      latest_.frame.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
    }
    tell = !latestPending_;
    latestPending_ = true;
  }
  // The notice is given after the lock is released, so TakeUpdate is not held up by it. False
  // comes only from a notice that was due and failed or is not set.
  return !tell || (notices_.updateReady && notices_.updateReady());
}

bool DeskViewerLink::PostFrame(const uint32_t* pixels, int width, int height) {
  if (stopping_) return false;
  if (!notices_.windowExists || !notices_.windowExists()) return false;
  // The connected text is told with the first picture, not with the accepted hello. A false from
  // here ends ReceiveLoop.
  if (posted_++ == 0 && notices_.status && !notices_.status(kDeskTextConnected)) return false;
  return Offer(false, pixels, width, height);
}

bool DeskViewerLink::PostNoDesktop() {
  if (!notices_.windowExists || !notices_.windowExists()) return true;
  Offer(true, nullptr, 0, 0);
  return true;
}

bool DeskViewerLink::Read(void* buffer, size_t length) {
  // An orderly close by the peer leaves errno untouched, so an old EAGAIN would otherwise pass for
  // a time-out and choose the wrong closing text.
  errno = 0;
  if (DeskRecvAll(socket_, buffer, length)) return true;
  timedOut_ = errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT;
  return false;
}

void DeskViewerLink::ReceiveLoop() {
  // The canvas outlives each frame because a version-2 frame may carry only some tiles, which are
  // decoded over what is already there.
  std::vector<uint32_t> canvas;
  int canvasWidth = 0, canvasHeight = 0;
  std::vector<uint8_t> jpeg;
  std::vector<uint32_t> picture;
  DeskJpegCodec codec;
  tjhandle decoder = nullptr;
  timedOut_ = false;
  while (!stopping_) {
    uint8_t head[kDeskFrameHeaderBytes];
    if (!Read(head, sizeof(head))) break;
    if (version2_) {
      DeskFrameV2Header h = GetDeskFrameV2Header(head);
      DeskHeaderKind kind = CheckDeskFrameV2Header(h);
      if (kind == DeskHeaderKind::Breach) break;
      if (kind == DeskHeaderKind::NoDesktop) {
        // Forgetting the size makes the next picture start on a blank canvas rather than on pixels
        // from before the interruption.
        canvas.clear();
        canvasWidth = canvasHeight = 0;
        PostNoDesktop();
        continue;
      }
      // Having arrived is its whole effect: the next read starts with a full receive time-out.
      if (kind == DeskHeaderKind::KeepAlive) continue;
      int w = static_cast<int>(h.width), hh = static_cast<int>(h.height);
      if (w != canvasWidth || hh != canvasHeight) {
        canvas.assign(static_cast<size_t>(w) * hh, 0u);
        canvasWidth = w;
        canvasHeight = hh;
      }
      bool broken = false;
      for (uint32_t i = 0; i < h.count && !broken; ++i) {
        uint8_t th[kDeskTileHeaderBytes];
        if (!Read(th, sizeof(th))) {
          broken = true;
          break;
        }
        DeskTileHeader tile = GetDeskTileHeader(th);
        if (!CheckDeskTileHeader(tile)) {
          // After a bad header or a short read, the start of the next message is unknown, so the
          // connection ends instead of going on.
          broken = true;
          break;
        }
        jpeg.resize(tile.length);
        if (!Read(jpeg.data(), jpeg.size())) {
          broken = true;
          break;
        }
        DeskTileRect rect{tile.x, tile.y, tile.width, tile.height};
        if (!codec.DeskDecodeJpeg(reinterpret_cast<uint8_t*>(canvas.data()), canvas.size() * 4, canvasWidth,
                                  canvasHeight, rect, jpeg.data(), jpeg.size())) {
          // The tile's bytes were read in full, so the stream is still in step and the loop can
          // continue. The server is asked for a full frame to replace what this tile should have
          // shown.
          std::vector<uint8_t> msg;
          AppendDeskFullFrame(msg);
          SendBytes(msg);
        }
      }
      if (broken) break;
      if (!PostFrame(canvas.data(), canvasWidth, canvasHeight)) break;
    } else {
      DeskFrameV1Header h = GetDeskFrameV1Header(head);
      DeskHeaderKind kind = CheckDeskFrameV1Header(h);
      if (kind == DeskHeaderKind::Breach) break;
      if (kind == DeskHeaderKind::NoDesktop) {
        PostNoDesktop();
        continue;
      }
      if (kind != DeskHeaderKind::Picture) break;
      jpeg.resize(h.length);
      if (!Read(jpeg.data(), jpeg.size())) break;
      if (!DecodeWholePicture(decoder, jpeg, h.width, h.height, picture)) continue;
      if (!PostFrame(picture.data(), static_cast<int>(h.width), static_cast<int>(h.height))) break;
    }
  }
  if (decoder) tjDestroy(decoder);
  // Told only when the link ended by itself while the window still exists, never after a
  // Disconnect.
  if (!stopping_ && notices_.windowExists && notices_.windowExists() && notices_.closed) {
    notices_.closed(timedOut_ ? kDeskTextSilent : kDeskTextPeerGone);
  }
}

void DeskViewerLink::SendBytes(const std::vector<uint8_t>& bytes) {
  // The window's input and the receive thread's full-frame request can meet here; the lock keeps
  // their messages from interleaving.
  std::lock_guard<std::mutex> lock(sendLock_);
  if (socket_ < 0) return;
  DeskSendAll(socket_, bytes.data(), bytes.size());
}

void DeskViewerLink::SendQuality(int preset) {
  std::vector<uint8_t> msg;
  AppendDeskQuality(msg, static_cast<uint8_t>(preset));
  SendBytes(msg);
}

void DeskViewerLink::SendMouseMove(double xFraction, double yFraction) {
  std::vector<uint8_t> msg;
  AppendDeskMouseMove(msg, DeskPointerCoordinate(xFraction, 1.0), DeskPointerCoordinate(yFraction, 1.0));
  SendBytes(msg);
}

void DeskViewerLink::SendMouseButton(int button, bool down) {
  std::vector<uint8_t> msg;
  AppendDeskMouseButton(msg, static_cast<uint8_t>(button), down);
  SendBytes(msg);
}

void DeskViewerLink::SendWheel(int delta) {
  // Clamped because the narrowing cast would wrap: 40000 would become -25536 and turn the wheel
  // the other way.
  if (delta > 32767) delta = 32767;
  if (delta < -32768) delta = -32768;
  std::vector<uint8_t> msg;
  AppendDeskWheel(msg, static_cast<int16_t>(delta));
  SendBytes(msg);
}

void DeskViewerLink::SendKey(int virtualKey, bool down) {
  std::vector<uint8_t> msg;
  AppendDeskKey(msg, static_cast<uint16_t>(virtualKey), down);
  SendBytes(msg);
}

}  // namespace qm
