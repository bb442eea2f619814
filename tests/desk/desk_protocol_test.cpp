// Wire format: hello parsing and reading, header limits, input message bytes, the viewer's answer read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desk/desk_protocol.h"
#include "platform/clock.h"

namespace {

// Deadlines passed to ReadDeskHelloLine are absolute times on this monotonic millisecond clock,
// not durations.
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

// Owns both ends of a connected stream. A test that closes an end early sets it to -1, or the
// destructor would close that descriptor number again, perhaps after it was reused.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(DeskHello, ParsesMagicAndCode) {
  struct Case {
    const char* line;
    const char* magic;
    const char* code;
    // 0 means the magic is not recognised; matching is case-sensitive. The split is at the first
    // space, so "123 456" stays whole as the code, and a line without a space is all magic.
    int version;
  } cases[] = {
      {"QMDC2 123456", "QMDC2", "123456", 2},
      {"QMDC1 123456", "QMDC1", "123456", 1},
      {"QMDC3 123456", "QMDC3", "123456", 0},
      {"qmdc2 123456", "qmdc2", "123456", 0},
      {"QMDC2123456", "QMDC2123456", "", 0},
      {"QMDC2", "QMDC2", "", 2},
      {"QMDC2 123 456", "QMDC2", "123 456", 2},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    qm::DeskHello h = qm::ParseDeskHello(c.line);
    EXPECT_EQ(h.magic, c.magic) << c.line;
    EXPECT_EQ(h.code, c.code) << c.line;
    EXPECT_EQ(h.version, c.version) << c.line;
  }
}

// The last two cases meet at the limit: 96 characters end the line with no line feed, while after
// 95 the line feed is the 96th byte and is consumed.
TEST(DeskHello, ReadsOneLineDroppingCarriageReturnsAndStopsAt96) {
  struct Case {
    std::string sent;
    bool ok;
    std::string line;
    std::string left;  // what stays in the stream
  } cases[] = {
      {"QMDC2 123456\r\nrest", true, "QMDC2 123456", "rest"},
      {"QM\rDC2 1\r2\n", true, "QMDC2 12", ""},
      {std::string(96, 'x') + "yz", true, std::string(96, 'x'), "yz"},
      {std::string(95, 'x') + "\nq", true, std::string(95, 'x'), "q"},
  };
  for (const Case& c : cases) {
    SocketPair p;
    ASSERT_EQ(write(p.b, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    std::string line;
    EXPECT_EQ(qm::ReadDeskHelloLine(p.a, NowMs() + 1000, line), c.ok);
    EXPECT_EQ(line, c.line);
    // With the peer closed, the read below returns end of stream when nothing is left, where it
    // would otherwise block.
    close(p.b);
    p.b = -1;
    char buf[128];
    ssize_t n = read(p.a, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.left);
  }
}

TEST(DeskHello, DeadlineAndClosedPeerFail) {
  SocketPair p;
  ASSERT_EQ(write(p.b, "QMDC2 12", 8), 8);
  std::string line;
  uint64_t start = NowMs();
  // The eight bytes sent have no line feed, so only the deadline can end this call. The lower
  // bound below is 10 ms short of the 300 to allow for clock rounding.
  EXPECT_FALSE(qm::ReadDeskHelloLine(p.a, start + 300, line));
  EXPECT_GE(NowMs() - start, 290u);
  EXPECT_LT(NowMs() - start, 2000u);
  close(p.b);
  p.b = -1;
  EXPECT_FALSE(qm::ReadDeskHelloLine(p.a, NowMs() + 1000, line));
}

// Bytes behind the line feed belong to the frame stream and must stay unread. Without a line feed,
// "OKAYOKAYOK" is read up to "OKAYOKAY", which is accepted, and "OK" is left.
TEST(DeskHello, ViewerReadsExactlyTheAnswerLine) {
  struct Case {
    std::string answer;
    bool ok;
    std::string left;
  } cases[] = {
      {std::string("OK\n") + "\x10\x20\x30", true, "\x10\x20\x30"},
      {"DENY\n", false, ""},
      {"O", false, ""},
      {"OKAYOKAYOK", true, "OK"},  // at most 8 bytes are read without a line feed
  };
  for (const Case& c : cases) {
    SocketPair p;
    ASSERT_EQ(write(p.b, c.answer.data(), c.answer.size()), static_cast<ssize_t>(c.answer.size()));
    // Ends only the sending direction: the lone "O" is followed by end of stream, yet the hello
    // can still be read from this end.
    shutdown(p.b, SHUT_WR);
    bool replied = false;
    EXPECT_EQ(qm::SendDeskHello("12 34 56", p.a, qm::kDeskMagicV2, replied), c.ok) << c.answer;
    // True for refused and cut-off answers too, so it tells something other than the return value.
    EXPECT_TRUE(replied);
    char buf[64];
    ssize_t n = read(p.b, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "QMDC2 12 34 56\n");
    n = read(p.a, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.left) << c.answer;
  }
}

TEST(DeskHello, UnsentLineIsNotReplied) {
  SocketPair p;
  close(p.b);
  p.b = -1;
  // Starts as true to show that the call itself clears it.
  bool replied = true;
  EXPECT_FALSE(qm::SendDeskHello("123456", p.a, qm::kDeskMagicV2, replied));
  EXPECT_FALSE(replied);
}

// Limits are inclusive: 8192 for each side and 4096 for the count. A count of 0 means keep-alive
// with a real size and no desktop with a zero size; a single zero side is a breach.
TEST(DeskFrames, VersionTwoHeaderLimits) {
  using K = qm::DeskHeaderKind;
  struct Case {
    qm::DeskFrameV2Header h;
    K kind;
  } cases[] = {
      {{0, 0, 0}, K::NoDesktop},       {{1280, 720, 0}, K::KeepAlive}, {{1280, 720, 1}, K::Picture},
      {{0, 720, 0}, K::Breach},        {{1280, 0, 1}, K::Breach},      {{8192, 8192, 4096}, K::Picture},
      {{8193, 1, 1}, K::Breach},       {{1, 8193, 1}, K::Breach},      {{10, 10, 4097}, K::Breach},
      {{0xFFFFFFFF, 10, 1}, K::Breach}, {{0, 0, 1}, K::Breach},
  };
  for (const Case& c : cases) {
    uint8_t bytes[12];
    // The header goes through its bytes first, so a width of 0xFFFFFFFF must come back unsigned to
    // be caught as too large.
    qm::PutDeskFrameV2Header(c.h, bytes);
    qm::DeskFrameV2Header back = qm::GetDeskFrameV2Header(bytes);
    EXPECT_EQ(qm::CheckDeskFrameV2Header(back), c.kind) << c.h.width << "x" << c.h.height << " " << c.h.count;
  }
}

// Length comes first here and there is no keep-alive: a real size with length 0 is a breach. The
// largest length is 8388608, or 8 MiB.
TEST(DeskFrames, VersionOneHeaderLimits) {
  using K = qm::DeskHeaderKind;
  struct Case {
    qm::DeskFrameV1Header h;
    K kind;
  } cases[] = {
      {{0, 0, 0}, K::NoDesktop},     {{100, 1280, 720}, K::Picture}, {{0, 1280, 720}, K::Breach},
      {{8388608, 1, 1}, K::Picture}, {{8388609, 1, 1}, K::Breach},   {{10, 0, 720}, K::Breach},
      {{10, 8193, 1}, K::Breach},    {{10, 1, 0}, K::Breach},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::CheckDeskFrameV1Header(c.h), c.kind) << c.h.length;
}

TEST(DeskFrames, TileHeaderBytesAndLength) {
  uint8_t bytes[20];
  // Five little-endian 32-bit fields. The -1 gives four 0xFF bytes, y starts at byte 4 and the
  // length at byte 16; 8388608 is 0x00800000, so its 0x80 lands in byte 18.
  qm::PutDeskTileHeader({-1, 32, 64, 24, 8388608}, bytes);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[4], 32);
  EXPECT_EQ(bytes[16], 0x00);
  EXPECT_EQ(bytes[18], 0x80);
  qm::DeskTileHeader t = qm::GetDeskTileHeader(bytes);
  EXPECT_EQ(t.x, -1);
  EXPECT_EQ(t.height, 24);
  EXPECT_TRUE(qm::CheckDeskTileHeader(t));
  t.length = 8388609;
  EXPECT_FALSE(qm::CheckDeskTileHeader(t));
  t.length = 0;
  EXPECT_FALSE(qm::CheckDeskTileHeader(t));
}

TEST(DeskInputMessages, BytesAsWritten) {
  std::vector<uint8_t> out;
  qm::AppendDeskMouseMove(out, 0x1234, 65535);
  qm::AppendDeskMouseButton(out, 2, true);
  qm::AppendDeskWheel(out, -120);
  qm::AppendDeskKey(out, 163, false);
  qm::AppendDeskQuality(out, 2);
  qm::AppendDeskFullFrame(out);
  qm::AppendDeskText(out, u"");
  qm::AppendDeskText(out, u"a\u4e2d");
  // The text count is in UTF-16 units, not bytes: "a" and U+4E2D give 2, followed by four bytes.
  // An empty text still writes its three-byte head.
  std::vector<uint8_t> want = {1, 0x34, 0x12, 0xFF, 0xFF, 2, 2, 1, 3, 0x88, 0xFF, 4, 163, 0, 0, 5, 2, 6,
                               7, 0, 0, 7, 2, 0, 'a', 0, 0x2d, 0x4e};
  EXPECT_EQ(out, want);
}

TEST(DeskInputMessages, PointerCoordinateClampsAndTruncates) {
  EXPECT_EQ(qm::DeskPointerCoordinate(1280, 1280), 65535);
  EXPECT_EQ(qm::DeskPointerCoordinate(2000, 1280), 65535);
  EXPECT_EQ(qm::DeskPointerCoordinate(-5, 1280), 0);
  // 640 * 65535 / 1280 is 32767.5, and the fraction is dropped.
  EXPECT_EQ(qm::DeskPointerCoordinate(640, 1280), 32767);
  // An extent of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(qm::DeskPointerCoordinate(10, 0), 0);
}

}  // namespace
