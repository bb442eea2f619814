// Test viewer of the desktop channel.
#include "tests/support/desk/desk_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace qmtest {

DeskTestClient::~DeskTestClient() { Close(); }

void DeskTestClient::Close() {
  if (fd >= 0) close(fd);
  // Makes a second Close, or the destructor after one, do nothing.
  fd = -1;
}

// Drops any earlier connection first, so one client can connect repeatedly. After a failure the
// socket stays in fd until the next Close.
bool DeskTestClient::Connect(int port, const std::string& source, int timeoutMs) {
  Close();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  // Port 0 in local leaves the port to the kernel; only the source address is fixed, which lets a
  // test appear as different peers.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // On Linux the send time-out also bounds connect, which would otherwise keep retrying an
  // unanswered SYN for much longer. It stays in force for later sends.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool DeskTestClient::Hello(const std::string& magic, const std::string& code) {
  // Bounds each blocking read of the answer at 10 seconds, so a silent server cannot hang the
  // test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool replied = false;
  bool ok = qm::SendDeskHello(code, fd, magic.c_str(), replied);
  // Set whether or not the hello succeeded, and it decides which header layout ReadFrame uses. Any
  // magic other than the version-1 one counts as version 2.
  version = magic == qm::kDeskMagicV1 ? 1 : 2;
  return ok;
}

bool DeskTestClient::Send(const std::vector<uint8_t>& bytes) { return qm::DeskSendAll(fd, bytes.data(), bytes.size()); }
bool DeskTestClient::SendText(const std::string& text) { return qm::DeskSendAll(fd, text.data(), text.size()); }

// One deadline covers all n bytes, however many pieces they arrive in. Bytes taken before a
// failure are lost, so the stream can no longer be read frame by frame after false. With n of 0 it
// succeeds without touching the socket.
bool DeskTestClient::RecvExact(void* buf, size_t n, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) return false;
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The time-out applies afresh to each RecvExact, so a frame with many tiles may take longer in
// total. After a failure frame holds what was read so far.
bool DeskTestClient::ReadFrame(DeskTestFrame& frame, int timeoutMs) {
  frame = DeskTestFrame{};
  uint8_t head[12];
  if (!RecvExact(head, 12, timeoutMs)) return false;
  frame.bytes = 12;
  // Both versions have a 12-byte header, so both readings are made and version picks the one that
  // counts.
  qm::DeskFrameV1Header h1 = qm::GetDeskFrameV1Header(head);
  qm::DeskFrameV2Header h2 = qm::GetDeskFrameV2Header(head);
  frame.kind = version == 1 ? qm::CheckDeskFrameV1Header(h1) : qm::CheckDeskFrameV2Header(h2);
  frame.width = version == 1 ? h1.width : h2.width;
  frame.height = version == 1 ? h1.height : h2.height;
  if (frame.kind == qm::DeskHeaderKind::Breach) return false;
  if (frame.kind == qm::DeskHeaderKind::NoDesktop) {
    // Zeroing the size as well makes the next version-2 picture with a real size start on a fresh
    // canvas.
    canvas.clear();
    canvasWidth = canvasHeight = 0;
    return true;
  }
  if (version == 1) {
    const qm::DeskFrameV1Header& h = h1;
    std::vector<uint8_t> jpeg(h.length);
    if (!RecvExact(jpeg.data(), jpeg.size(), timeoutMs)) return false;
    frame.bytes += jpeg.size();
    canvasWidth = h.width;
    canvasHeight = h.height;
    // A version-1 frame is one JPEG of the whole picture, so nothing of the previous canvas is
    // kept; it is listed as a single tile covering everything.
    canvas.assign(static_cast<size_t>(h.width) * h.height * 4, 0);
    frame.tiles.push_back({0, 0, static_cast<int32_t>(h.width), static_cast<int32_t>(h.height)});
    return codec_.DeskDecodeJpeg(canvas.data(), canvas.size(), h.width, h.height, frame.tiles[0], jpeg.data(),
                                 jpeg.size());
  }
  const qm::DeskFrameV2Header& h = h2;
  // Tiles update only parts of the picture, so the canvas must survive between frames of the same
  // size. A new size starts from zeroed pixels.
  if (h.width != canvasWidth || h.height != canvasHeight) {
    canvasWidth = h.width;
    canvasHeight = h.height;
    canvas.assign(static_cast<size_t>(h.width) * h.height * 4, 0);
  }
  for (uint32_t i = 0; i < h.count; ++i) {
    uint8_t th[20];
    if (!RecvExact(th, 20, timeoutMs)) return false;
    qm::DeskTileHeader t = qm::GetDeskTileHeader(th);
    if (!qm::CheckDeskTileHeader(t)) return false;
    std::vector<uint8_t> jpeg(t.length);
    if (!RecvExact(jpeg.data(), jpeg.size(), timeoutMs)) return false;
    // A frame with one tile of 500 JPEG bytes counts 12 + 20 + 500 = 532.
    frame.bytes += 20 + jpeg.size();
    frame.tiles.push_back({t.x, t.y, t.width, t.height});
    codec_.DeskDecodeJpeg(canvas.data(), canvas.size(), h.width, h.height, frame.tiles.back(), jpeg.data(), jpeg.size());
  }
  return true;
}

bool DeskTestClient::ClosedWithoutBytes(int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  // A byte that does arrive is consumed and gives false; so does a time-out, because the
  // connection is then still open.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A time-out, a close and an error all end the reading alike, and whatever came before is
// returned.
std::string DeskTestClient::ReadAll(int timeoutMs) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

double DeskPsnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    // Skips the fourth byte of each pixel, which is alpha or padding.
    for (int c = 0; c < 3; ++c) {
      double d = static_cast<double>(a[i * 4 + c]) - b[i * 4 + c];
      sum += d * d;
    }
  }
  double mse = sum / (pixels * 3.0);
  // Identical pictures would divide by zero, so they get a fixed 99. If every channel is off by 5,
  // the mean square is 25 and the result about 34.15 dB.
  if (mse <= 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qmtest
