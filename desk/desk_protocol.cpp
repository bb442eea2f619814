// Wire format of the desktop channel: sending and receiving whole buffers, the hello line, headers, input messages.
#include "desk/desk_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace qm {
namespace {

// Moves whole buffers over a stream socket and converts hello lines, frame headers and input
// messages to and from little-endian bytes. Integers are built byte by byte, so the host's byte
// order and alignment do not matter. The server reads a hello and parses it, while the viewer
// sends one and reads the answer; after that, headers flow one way and input messages the other.
// The Check functions give the viewer a verdict on a header before it acts on the sizes inside.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

}  // namespace

bool DeskSendAll(int socket, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    ssize_t n = send(socket, p, length, MSG_NOSIGNAL);
    // A signal before any byte moved is no failure, so the same range is tried again. A send
    // time-out set on the socket is one, and part of the buffer may be gone by then.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// After false the buffer may be partly filled and those bytes have left the socket, so the stream
// cannot be picked up again.
bool DeskRecvAll(int socket, void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = recv(socket, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Only the first blank splits: "QMDC2 ab cd" gives the code "ab cd". Without a blank the whole
// line is the magic and the code stays empty.
DeskHello ParseDeskHello(const std::string& line) {
  DeskHello hello;
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    hello.magic = line;
  } else {
    hello.magic = line.substr(0, blank);
    hello.code = line.substr(blank + 1);
  }
  if (hello.magic == kDeskMagicV2) hello.version = 2;
  else if (hello.magic == kDeskMagicV1) hello.version = 1;
  return hello;
}

bool ReadDeskHelloLine(int socket, uint64_t deadlineMs, std::string& line) {
  line.clear();
  while (line.size() < kDeskHelloMaxChars) {
    uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    pollfd pfd{socket, POLLIN, 0};
    // The wait is worked out anew for each byte, so a peer that sends slowly cannot stretch the
    // deadline.
    int ready = poll(&pfd, 1, static_cast<int>(deadlineMs - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    ssize_t n = recv(socket, &c, 1, 0);
    // EAGAIN leads back to the deadline check instead of ending the read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // Not kept, so it does not count toward the length limit; the deadline bounds a stream of
    // them.
    if (c == '\r') continue;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return true;
}

bool SendDeskHello(const std::string& code, int socket, const char* magic, bool& replied) {
  replied = false;
  std::string hello = std::string(magic) + " " + code + "\n";
  if (!DeskSendAll(socket, hello.data(), hello.size())) return false;
  replied = true;
  char answer[8];
  size_t got = 0;
  while (got < sizeof(answer)) {
    ssize_t n = recv(socket, answer + got, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++got;
    if (answer[got - 1] == '\n') break;
  }
  // The length test comes first, because a peer that closed early leaves the rest of the array
  // unset.
  return got >= 2 && answer[0] == 'O' && answer[1] == 'K';
}

void PutDeskFrameV1Header(const DeskFrameV1Header& h, uint8_t out[12]) {
  PutU32(out, h.length);
  PutU32(out + 4, h.width);
  PutU32(out + 8, h.height);
}
void PutDeskFrameV2Header(const DeskFrameV2Header& h, uint8_t out[12]) {
  PutU32(out, h.width);
  PutU32(out + 4, h.height);
  PutU32(out + 8, h.count);
}
void PutDeskTileHeader(const DeskTileHeader& h, uint8_t out[20]) {
  // Signed values travel as two's complement: -1 goes out as FF FF FF FF and GetDeskTileHeader
  // casts it back to -1.
  PutU32(out, static_cast<uint32_t>(h.x));
  PutU32(out + 4, static_cast<uint32_t>(h.y));
  PutU32(out + 8, static_cast<uint32_t>(h.width));
  PutU32(out + 12, static_cast<uint32_t>(h.height));
  PutU32(out + 16, h.length);
}
DeskFrameV1Header GetDeskFrameV1Header(const uint8_t in[12]) { return {GetU32(in), GetU32(in + 4), GetU32(in + 8)}; }
DeskFrameV2Header GetDeskFrameV2Header(const uint8_t in[12]) { return {GetU32(in), GetU32(in + 4), GetU32(in + 8)}; }
DeskTileHeader GetDeskTileHeader(const uint8_t in[20]) {
  return {static_cast<int32_t>(GetU32(in)), static_cast<int32_t>(GetU32(in + 4)), static_cast<int32_t>(GetU32(in + 8)),
          static_cast<int32_t>(GetU32(in + 12)), GetU32(in + 16)};
}

DeskHeaderKind CheckDeskFrameV1Header(const DeskFrameV1Header& h) {
  // Tested before the limits, since a zero length would otherwise be a breach.
  if (h.length == 0 && h.width == 0 && h.height == 0) return DeskHeaderKind::NoDesktop;
  if (h.length == 0 || h.length > kDeskMaxJpegBytes) return DeskHeaderKind::Breach;
  if (h.width < 1 || h.width > kDeskMaxPictureSide || h.height < 1 || h.height > kDeskMaxPictureSide) {
    return DeskHeaderKind::Breach;
  }
  return DeskHeaderKind::Picture;
}

DeskHeaderKind CheckDeskFrameV2Header(const DeskFrameV2Header& h) {
  if (h.width == 0 && h.height == 0 && h.count == 0) return DeskHeaderKind::NoDesktop;
  if (h.width < 1 || h.width > kDeskMaxPictureSide || h.height < 1 || h.height > kDeskMaxPictureSide) {
    return DeskHeaderKind::Breach;
  }
  if (h.count > kDeskMaxTiles) return DeskHeaderKind::Breach;
  // A count of zero with a valid size is a keep-alive; with a zero size it was caught above as no
  // desktop.
  return h.count == 0 ? DeskHeaderKind::KeepAlive : DeskHeaderKind::Picture;
}

bool CheckDeskTileHeader(const DeskTileHeader& t) { return t.length >= 1 && t.length <= kDeskMaxJpegBytes; }

void AppendDeskMouseMove(std::vector<uint8_t>& out, uint16_t x, uint16_t y) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::MouseMove));
  AppendU16(out, x);
  AppendU16(out, y);
}
void AppendDeskMouseButton(std::vector<uint8_t>& out, uint8_t button, bool down) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::MouseButton));
  out.push_back(button);
  out.push_back(down ? 1 : 0);
}
void AppendDeskWheel(std::vector<uint8_t>& out, int16_t delta) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::Wheel));
  // A notch toward the user, -120, becomes 0xFF88 and is sent as 88 FF.
  AppendU16(out, static_cast<uint16_t>(delta));
}
void AppendDeskKey(std::vector<uint8_t>& out, uint16_t virtualKey, bool down) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::Key));
  AppendU16(out, virtualKey);
  out.push_back(down ? 1 : 0);
}
void AppendDeskQuality(std::vector<uint8_t>& out, uint8_t preset) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::Quality));
  out.push_back(preset);
}
void AppendDeskFullFrame(std::vector<uint8_t>& out) { out.push_back(static_cast<uint8_t>(DeskMsgType::FullFrame)); }
void AppendDeskText(std::vector<uint8_t>& out, const std::u16string& units) {
  out.push_back(static_cast<uint8_t>(DeskMsgType::Text));
  // The count is in UTF-16 units, so a character outside the basic plane counts as two.
  AppendU16(out, static_cast<uint16_t>(units.size()));
  for (char16_t u : units) AppendU16(out, static_cast<uint16_t>(u));
}

uint16_t DeskPointerCoordinate(double position, double extent) {
  double f = extent > 0 ? position / extent : 0.0;
  // Written as a negation so that NaN also ends up at 0. Position 50 in an extent of 200 gives
  // 0.25, which is 16383.75 and is sent as 16383.
  if (!(f > 0.0)) f = 0.0;
  if (f > 1.0) f = 1.0;
  return static_cast<uint16_t>(f * 65535.0);
}

}  // namespace qm
