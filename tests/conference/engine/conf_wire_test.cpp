// Wire format, send queue and socket helpers of the conference.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "conf_test_support.h"
#include "conference/engine/conf_constants.h"
#include "conference/engine/conf_protocol.h"
#include "conference/engine/send_queue.h"

using namespace qmconf;

namespace {

// Takes ints so that numbers and character literals can be mixed in one list without narrowing
// errors; each value is cut to its low byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

// Two connected stream sockets without a port. A test that closes one end itself must set that
// field to -1, or the destructor would close the number again after it may have been reused.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

// False covers a timeout, a closed peer and a refused frame alike. The receive timeout stays set
// on the socket afterwards.
bool ReadOne(int sock, uint8_t& type, Bytes& payload, int timeoutMs = 3000) {
  SetReceiveTimeout(sock, timeoutMs);
  return ReadFrame(sock, type, payload) == 1;
}

}  // namespace

TEST(ConfWire, ChatPayloadLayoutAndMinimums) {
  // One byte of sender id, a two-byte name length, the name, a four-byte time and then text up to
  // the end, with numbers low byte first: 1 + 2 + 3 + 4 + 2 = 12 bytes.
  Bytes p = BuildChatPayload(4, "Ann", 0x01020304, "hi");
  EXPECT_EQ(p, B({4, 3, 0, 'A', 'n', 'n', 4, 3, 2, 1, 'h', 'i'}));
  ChatFields f;
  ASSERT_TRUE(ParseChatPayload(p.data(), p.size(), f));
  EXPECT_EQ(f.senderId, 4);
  EXPECT_EQ(f.name, "Ann");
  EXPECT_EQ(f.time, 0x01020304u);
  EXPECT_EQ(f.text, "hi");

  // The smallest valid payload is 1 + 2 + 0 + 4 + 1 = 8 bytes. The last case has exactly 8 and so
  // passes that minimum, but its name length of 5 would need 3 + 5 + 4 bytes before any text.
  struct Case {
    Bytes payload;
    bool ok;
  } cases[] = {
      {B({1, 0, 0, 0, 0, 0}), false},            // 6 bytes: below the minimum
      {B({1, 0, 0, 9, 9, 9, 9}), false},         // empty text
      {B({1, 0, 0, 9, 9, 9, 9, 'x'}), true},     // empty name is fine
      {B({1, 5, 0, 'a', 'b', 9, 9, 9}), false},  // name runs past the end
  };
  for (auto& c : cases) {
    ChatFields g;
    EXPECT_EQ(ParseChatPayload(c.payload.data(), c.payload.size(), g), c.ok);
  }
}

TEST(ConfWire, FileBeginCarriesUtf16Names) {
  Bytes p = BuildFileBeginPayload(2, 77, 1ull << 40, "报告📄.txt");
  FileBeginFields f;
  ASSERT_TRUE(ParseFileBeginPayload(p.data(), p.size(), f));
  EXPECT_EQ(f.senderId, 2);
  EXPECT_EQ(f.fileId, 77u);
  EXPECT_EQ(f.size, 1ull << 40);
  EXPECT_EQ(f.name, "报告📄.txt");
  // The name length sits at offset 13, after the id (1), file id (4) and size (8), and counts
  // bytes rather than code units: 8 units make 16.
  EXPECT_EQ(GetU16(p.data() + 13), 2 * 8);  // 2 Han + surrogate pair + 4 ASCII code units

  // An empty name gives just the 15 fixed bytes. Raising the length to 2 and appending 00 D8 makes
  // a name of the single unit 0xD800, which must come back as U+FFFD, not as broken UTF-8.
  Bytes lone = BuildFileBeginPayload(1, 1, 0, "");
  lone[13] = 2;
  lone.push_back(0x00);
  lone.push_back(0xD8);  // a lone high surrogate
  ASSERT_TRUE(ParseFileBeginPayload(lone.data(), lone.size(), f));
  EXPECT_EQ(f.name, "\xEF\xBF\xBD");

  // One byte less than the fixed part, so the length field itself is incomplete.
  Bytes short14(14, 0);
  EXPECT_FALSE(ParseFileBeginPayload(short14.data(), short14.size(), f));
  // The length still says 6 bytes, but only 5 are left.
  Bytes cut = BuildFileBeginPayload(1, 1, 0, "abc");
  cut.pop_back();
  EXPECT_FALSE(ParseFileBeginPayload(cut.data(), cut.size(), f));
}

TEST(ConfWire, MemberListLines) {
  // Fields are parted by tabs. The line without a tab and the empty line are skipped, and Bob's
  // line, which has no second tab, is kept with an empty address.
  std::string text = "0\tHost\t\n3\tAnn\t10.1.0.3\nnotab\n\n7\tBob\n";
  auto list = ParseMemberListText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].isHost);
  EXPECT_EQ(list[0].name, "Host");
  EXPECT_EQ(list[1].id, 3);
  EXPECT_EQ(list[1].ip, "10.1.0.3");
  EXPECT_EQ(list[2].id, 7);
  EXPECT_EQ(list[2].name, "Bob");
  EXPECT_EQ(list[2].ip, "");

  // A name that would not fit the 512-byte line is cut at a character boundary; the line stays whole.
  std::string longName;
  // Each character takes 3 bytes in UTF-8, so the name has 900 bytes and a cut at an arbitrary
  // byte could split one.
  for (int i = 0; i < 300; ++i) longName += "名";
  std::string built = BuildMemberListText({{0, longName, "", true}, {1, "Ann", "10.0.0.2", false}});
  auto back = ParseMemberListText(reinterpret_cast<const uint8_t*>(built.data()), built.size());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_LE(built.find('\n') + 1, 511u);
  // Sanitizing would change a name that ends in half a character, so equality shows that the cut
  // fell between two.
  EXPECT_EQ(back[0].name, SanitizeUtf8(back[0].name));
  EXPECT_EQ(back[1].ip, "10.0.0.2");
}

TEST(ConfWire, DisplayNamesLoseControlCharacters) {
  // Control characters become spaces and the ends are trimmed, which is why the escape character
  // vanishes from the front of "[31mred". The name with a zero byte needs its explicit length, as
  // the literal would otherwise end at the zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ann\tLee", "Ann Lee"},
      {"  Bob\r\n", "Bob"},
      {std::string("a\0b", 3), "a b"},
      {"\x1b[31mred", "[31mred"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\t\t", ""},
  };
  for (auto& c : cases) EXPECT_EQ(CleanDisplayName(c.in), c.out) << c.in;
}

TEST(SendQueue, FrameLimitAndByteBound) {
  SendQueue q;  // not started: nothing drains it
  // The check comes before the frame is added: with 400 waiting the 401st is still taken, and the
  // remaining 49 are refused.
  for (int i = 0; i < 450; ++i) q.Enqueue(ConfMsgType::Chat, Bytes(10, 1));
  EXPECT_EQ(q.QueuedCount(), kQueueMaxFrames + 1);  // accepted while at most 400 wait

  SendQueue big;
  EXPECT_TRUE(big.Enqueue(ConfMsgType::Picture, Bytes(kMaxFrameBytes, 0)));
  EXPECT_TRUE(big.Enqueue(ConfMsgType::Picture, Bytes(kMaxFrameBytes, 0)));
  // The frame count is far from its limit here, so it is the byte bound that refuses the third
  // frame. A refused frame must not be added to the byte total.
  EXPECT_FALSE(big.Enqueue(ConfMsgType::Picture, Bytes(kMaxFrameBytes, 0)));
  EXPECT_EQ(big.QueuedBytes(), 2u * kMaxFrameBytes);
}

TEST(SendQueue, QueuedFramesFirstThenNewestPictureThenKeepAlive) {
  SocketPair sp;
  // Declared after the socket pair and so destroyed first, while the socket it sends on is still
  // open.
  SendQueue q;
  q.Enqueue(ConfMsgType::Chat, Bytes{1, 2, 3});
  q.SetVideo(Bytes{0xAA}, 1, 1);
  q.SetVideo(Bytes{0xBB, 0xCC}, 2, 3);  // replaces the first before it was sent
  // Started only after everything is queued, so the order on the wire depends on the queue's own
  // ranking and not on thread timing.
  q.Start(sp.a);
  uint8_t type;
  Bytes payload;
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  EXPECT_EQ(type, uint8_t(ConfMsgType::Chat));
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  EXPECT_EQ(type, uint8_t(ConfMsgType::Video));
  // Width 2 and height 3 go ahead of the picture as four-byte numbers, low byte first.
  EXPECT_EQ(payload, B({2, 0, 0, 0, 3, 0, 0, 0, 0xBB, 0xCC}));
  // Idle: an empty Video about a second later.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(type, uint8_t(ConfMsgType::Video));
  EXPECT_TRUE(payload.empty());
  EXPECT_GE(gap, 900);
  EXPECT_LE(gap, 1500);
  // With a live camera the keep-alive repeats the last picture instead.
  q.repeatPicture = true;
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  EXPECT_EQ(payload, B({2, 0, 0, 0, 3, 0, 0, 0, 0xBB, 0xCC}));
  // An empty picture clears it: the next keep-alive is empty again.
  q.SetVideo(Bytes{}, 0, 0);
  // repeatPicture is still set, so two empty frames in a row show that no old picture is left to
  // repeat.
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  EXPECT_TRUE(payload.empty());
  ASSERT_TRUE(ReadOne(sp.b, type, payload));
  EXPECT_TRUE(payload.empty());
  q.Stop();
  EXPECT_FALSE(q.IsAlive());
}

TEST(SendQueue, FirstIdlePassSendsEmptyVideoAtOnceAndFailedSendKillsQueue) {
  auto sp = std::make_unique<SocketPair>();
  SendQueue q;
  auto t0 = std::chrono::steady_clock::now();
  q.Start(sp->a);
  uint8_t type;
  Bytes payload;
  ASSERT_TRUE(ReadOne(sp->b, type, payload));
  EXPECT_EQ(type, uint8_t(ConfMsgType::Video));
  // Well under the one-second idle interval, so the first keep-alive can't have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  ::shutdown(sp->b, SHUT_RDWR);
  // The peer is shut down, so sending this frame fails. The sending thread notices that in its own
  // time, hence the polling below.
  q.Enqueue(ConfMsgType::Chat, Bytes(100, 1));
  EXPECT_TRUE(qmtest::Eventually(3000, [&] { return !q.IsAlive(); }));
}

TEST(ConfSockets, LineReaderKeepsSizeMinusOneAndDropsCarriageReturns) {
  SocketPair sp;
  std::string data = "ab\rc\n" + std::string(100, 'x') + "\n";
  ASSERT_TRUE(SendAll(sp.b, data.data(), data.size()));
  // Room for 63 characters and the final zero. The line of 100 therefore comes back in two
  // successful reads, 63 and then 37, although the first of them saw no newline.
  char buf[64];
  ASSERT_TRUE(ReadLineFromSocket(sp.a, buf, sizeof buf));
  EXPECT_STREQ(buf, "abc");
  ASSERT_TRUE(ReadLineFromSocket(sp.a, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string(63, 'x'));
  ASSERT_TRUE(ReadLineFromSocket(sp.a, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string(37, 'x'));  // the rest stayed unread for the next line
  ::close(sp.b);
  sp.b = -1;
  EXPECT_FALSE(ReadLineFromSocket(sp.a, buf, sizeof buf));
}

TEST(ConfSockets, FrameLengthLimit) {
  for (uint32_t n : {kMaxFrameBytes, kMaxFrameBytes + 1}) {
    SocketPair sp;
    // A frame this large may not fit the socket buffer, so the send can block until someone reads;
    // on the test's own thread it would never reach ReadFrame.
    std::thread writer([&] {
      Bytes payload(n, 7);
      SendFrame(sp.b, uint8_t(ConfMsgType::Picture), payload.data(), payload.size());
    });
    uint8_t type;
    Bytes payload;
    int r = ReadFrame(sp.a, type, payload);
    ::shutdown(sp.a, SHUT_RDWR);
    // The join relies on the shutdown above: when the length is refused the payload stays unread,
    // and the writer could otherwise block in its send for good.
    writer.join();
    if (n == kMaxFrameBytes) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(payload.size(), n);
    } else {
      EXPECT_EQ(r, -1);
    }
  }
}

TEST(ConfSockets, ConnectToNothingGivesTheTimeOutText) {
  uint16_t port = qmtest::ClosedPort();
  std::string err;
  EXPECT_EQ(ConnectConferenceHost("127.0.0.1", err, port), -1);
  // A refused connection gets the same text as one that times out, with the address and port in
  // it. An address that can't be parsed gets the other text, which carries an error number.
  EXPECT_EQ(err, "连接 127.0.0.1:" + std::to_string(port) + " 超时（发起人未在会议中，或被防火墙拦住）");
  EXPECT_EQ(ConnectConferenceHost("not-an-ip", err, port), -1);
  EXPECT_NE(err.find("失败（错误"), std::string::npos);
}
