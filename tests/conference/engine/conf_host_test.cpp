// A host and members on loopback: admission, the member list, chat and its history, pictures and files.
#include <gtest/gtest.h>

#include "conf_session_support.h"
#include "tests/support/common/temp_dir.h"

using namespace qmconf;
using namespace qmtest;
using Kind = ConfEventKind;

namespace {

// The host holds a plain pointer to sink and writes below dir, so TearDown stops it before the
// fields are destroyed. Fields go in reverse order of declaration, so sink, declared before host,
// also outlives it.
struct HostFixture : ::testing::Test {
  RecordingSink sink;
  std::unique_ptr<ConferenceHost> host;
  TempDir dir{"conf-host"};
  uint16_t port = 0;

  // Window and folder are set before Start, because a member can connect as soon as the host
  // listens. A failed assertion leaves only this function, but gtest skips the test body after a
  // fatal failure during SetUp.
  void StartHost(ConfHostOptions options = LoopbackHost(), const std::string& code = "1234") {
    host = std::make_unique<ConferenceHost>(std::move(options));
    host->m_window = &sink;
    host->m_receiveDir = (dir.path / "host").string();
    std::string err;
    ASSERT_TRUE(host->Start(code, "主持人", err)) << err;
    port = host->BoundPort();
  }
  void SetUp() override { StartHost(); }
  void TearDown() override {
    if (host) host->Stop();
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing. Tests in which several
  // members receive files pass different subfolders, so that the received copies do not meet.
  std::unique_ptr<Member> Join(const std::string& name, const std::string& sub = "m") {
    auto m = std::make_unique<Member>(port, (dir.path / sub).string());
    EXPECT_TRUE(m->Join(name));
    return m;
  }
};

// One byte and two 32-bit numbers come before the image data, which makes nine bytes in all when
// jpeg is empty.
Bytes PicturePayload(uint8_t sender, int w, int h, const Bytes& jpeg) {
  Bytes p;
  PutU8(p, sender);
  PutU32(p, uint32_t(w));
  PutU32(p, uint32_t(h));
  p.insert(p.end(), jpeg.begin(), jpeg.end());
  return p;
}

Bytes SmallJpeg() {
  std::vector<uint8_t> rows(32 * 24 * 3, 77), jpeg;
  EncodeBgrToJpeg(rows.data(), 32, 24, 96, jpeg);
  return jpeg;
}

}  // namespace

TEST_F(HostFixture, HandshakeMemberListAndLeaving) {
  std::string err;
  // The raw join with 1234 further down and the host's name in the member list show that the first
  // code and name still hold.
  EXPECT_TRUE(host->Start("9999", "other", err));  // already running: nothing changes
  auto a = Join("Ann");
  EXPECT_EQ(a->client.m_ownMemberId, 1);
  ASSERT_TRUE(sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::MemberJoined && e.memberId == 1 && e.name == "Ann" && e.text == "127.0.0.1";
  }));
  // Member list frames separate fields by tabs and members by line breaks, so a name that kept
  // these characters would tear its own entry apart.
  auto b = Join("Bob\tthe\nbuilder");
  EXPECT_EQ(b->client.m_ownMemberId, 2);
  ASSERT_TRUE(Eventually(3000, [&] { return a->client.Members().size() == 3; }));
  auto list = a->client.Members();
  EXPECT_TRUE(list[0].isHost);
  EXPECT_EQ(list[0].name, "主持人");
  EXPECT_EQ(list[0].ip, "");
  EXPECT_EQ(list[1].name, "Ann");
  EXPECT_EQ(list[1].ip, "127.0.0.1");
  EXPECT_EQ(list[2].name, "Bob the builder");  // control characters replaced at the handshake
  EXPECT_EQ(host->MemberInfos().size(), 3u);

  b->client.Stop();
  ASSERT_TRUE(sink.WaitEvent(3000, [](const ConfEvent& e) { return e.kind == Kind::MemberLeft && e.memberId == 2; }));
  ASSERT_TRUE(Eventually(3000, [&] { return a->client.Members().size() == 2; }));

  // An End frame from a member is a leave.
  RawMember r;
  ASSERT_TRUE(r.Join(port, "1234", ""));
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 3; }));
  EXPECT_EQ(host->MemberInfos()[2].name, "127.0.0.1");  // no name: the address stands in
  r.Send(ConfMsgType::End, {});
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 2; }));
}

TEST_F(HostFixture, MemberIdsAreNeverDuplicated) {
  // Ids run from 1 to 200, and 0 is the host. B wraps from 200 to 1. C starts at 200 again, finds
  // 200 and 1 taken and gets 2.
  ConferenceHostTestAccess::SetNextMemberId(*host, 200);
  auto a = Join("A");
  auto b = Join("B");
  EXPECT_EQ(a->client.m_ownMemberId, 200);
  EXPECT_EQ(b->client.m_ownMemberId, 1);  // wrapped
  ConferenceHostTestAccess::SetNextMemberId(*host, 200);
  auto c = Join("C");
  EXPECT_EQ(c->client.m_ownMemberId, 2);  // 200 and 1 are present
}

TEST_F(HostFixture, RefusalsAndHandshakeLines) {
  Member wrong(port);
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wrong.client.Start("127.0.0.1", "0000", "X", &wrong.sink, err));
  EXPECT_EQ(err, "会议号不匹配或发起人已结束会议");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));  // wrong codes are delayed

  // The keyword must match in case, while extra blanks and a carriage return are tolerated.
  // "12345" is refused although it begins with the right code, and an overlong line is dropped
  // without an answer. Together with the wrong code above, at most four connections fail here, one
  // short of the five that lock the address out.
  struct Case {
    std::string first;
    std::string reply;  // "<closed>" = closed without a byte
  } cases[] = {
      {"qmcf2 1234\n", "<closed>"},
      {"QMCF2  1234 \r\n", "OK"},
      {"QMCF2 12345\n", "DENY"},
      {std::string(256, 'Q') + "\n", "<closed>"},
  };
  for (auto& c : cases) {
    RawMember r;
    ASSERT_TRUE(r.Connect(port));
    r.SendText(c.first);
    std::string reply = r.ReadLine();
    // A good reply carries the member id after "OK", so only the expected beginning is compared.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.first;
  }
}

TEST_F(HostFixture, WrongCodesLockAnAddressOut) {
  // Each wrong code comes over a connection of its own, so the count has to belong to the address
  // and not to the connection.
  for (int i = 0; i < 5; ++i) {
    RawMember r;
    ASSERT_TRUE(r.Connect(port));
    r.SendText("QMCF2 0000\n");
    EXPECT_EQ(r.ReadLine(), "DENY");
  }
  RawMember r;
  ASSERT_TRUE(r.Connect(port));
  EXPECT_TRUE(r.ClosedWithoutByte());  // even the right code is not read
}

TEST(ConfAdmissionSession, OnlyMembersReachTheHost) {
  for (bool member : {false, true}) {
    ConfHostOptions o = LoopbackHost();
    // Loopback has to be switched off here, or the test's own address would be let in whatever
    // isMember says.
    o.allowLoopback = false;
    o.isMember = [member](const std::string& ip) { return member && ip == "127.0.0.1"; };
    ConferenceHost host(o);
    std::string err;
    ASSERT_TRUE(host.Start("1234", "h", err));
    RawMember r;
    ASSERT_TRUE(r.Connect(host.BoundPort()));
    r.SendText("QMCF2 1234\n");
    if (member) {
      EXPECT_EQ(r.ReadLine().substr(0, 2), "OK");
    } else {
      EXPECT_TRUE(r.ClosedWithoutByte());
    }
  }
  ConfHostOptions none = LoopbackHost();
  none.allowLoopback = false;  // no member check given: nobody is let in
  ConferenceHost closed(none);
  std::string err;
  ASSERT_TRUE(closed.Start("1234", "h", err));
  RawMember r;
  ASSERT_TRUE(r.Connect(closed.BoundPort()));
  EXPECT_TRUE(r.ClosedWithoutByte());
}

TEST(ConfAdmissionSession, StartFailuresAndBoundedWaits) {
  ConferenceHost a(LoopbackHost());
  std::string err;
  ASSERT_TRUE(a.Start("1", "h", err));
  // Binding a port that is in use fails with EADDRINUSE, which is 98 on Linux; that is the number
  // in the expected text.
  ConferenceHost b(LoopbackHost(a.BoundPort()));
  EXPECT_FALSE(b.Start("1", "h", err));
  EXPECT_EQ(err, "会议端口 " + std::to_string(a.BoundPort()) + " 无法监听（错误 98），可能有另一个会议正在本机进行");

  // A host that accepts and never answers does not hold the join.
  RawListener silent;
  ConfClientOptions o = LoopbackClient(silent.port);
  // The kernel completes the connection from the listen queue although nothing calls Accept. The
  // connect therefore succeeds, and it is the wait for the reply line that has to end, here after
  // 300 ms. The resulting message is the same as for a wrong code.
  o.handshakeTimeoutMs = 300;
  ConferenceClient c(o);
  RecordingSink sink;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Start("127.0.0.1", "1", "n", &sink, err));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(err, "会议号不匹配或发起人已结束会议");

  ConferenceClient nowhere(LoopbackClient(ClosedPort()));
  EXPECT_FALSE(nowhere.Start("127.0.0.1", "1", "n", &sink, err));
  EXPECT_NE(err.find("超时（发起人未在会议中，或被防火墙拦住）"), std::string::npos);
}

TEST_F(HostFixture, ChatRelayNamesAndHistoryReplay) {
  auto a = Join("Ann");
  auto b = Join("Bob");
  ASSERT_TRUE(Eventually(3000, [&] { return b->client.Members().size() == 3; }));
  ASSERT_TRUE(host->SendChat("大家好"));
  EXPECT_FALSE(host->SendChat(""));
  ASSERT_TRUE(a->client.SendChat("hi from Ann"));
  ASSERT_TRUE(b->sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "hi from Ann" && e.name == "Ann" && e.memberId == 1;
  }));
  ASSERT_TRUE(b->sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "大家好" && e.name == "主持人" && e.timeMs > 0;
  }));
  ASSERT_TRUE(sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "hi from Ann" && e.name == "Ann";
  }));
  // A raw member whose frame names someone else: shown under the name the host admitted it with.
  RawMember r;
  ASSERT_TRUE(r.Join(port, "1234", "Raw"));
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 4; }));
  r.Send(ConfMsgType::Chat, BuildChatPayload(uint8_t(r.id), "主持人", 1700000000, "spoof"));
  r.Send(ConfMsgType::Chat, BuildChatPayload(uint8_t(r.id), "", 1700000000, ""));  // empty text: ignored
  ASSERT_TRUE(sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "spoof" && e.name == "Raw" && e.timeMs == 1700000000000LL;
  }));
  ASSERT_TRUE(b->sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "spoof" && e.name == "Raw";
  }));
  // Ann never receives her own text back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto* e : a->sink.Of(Kind::ChatReceived)) EXPECT_NE(e->text, "hi from Ann");

  // A late member gets the history, in order, with the names and times it was stored with.
  auto late = Join("Late");
  ASSERT_TRUE(Eventually(3000, [&] { return late->sink.Count(Kind::ChatReceived) == 3; }));
  auto chats = late->sink.Of(Kind::ChatReceived);
  EXPECT_EQ(chats[0]->text, "大家好");
  EXPECT_EQ(chats[1]->text, "hi from Ann");
  EXPECT_EQ(chats[2]->text, "spoof");
  EXPECT_EQ(chats[2]->name, "Raw");
  EXPECT_EQ(chats[2]->timeMs, 1700000000000LL);
}

TEST_F(HostFixture, HistoryBoundsAndTheNewestSixty) {
  // Entries t0 to t99 are stored and the newest 60 are replayed, so the first one to arrive is
  // t40, 100 minus 60. The pause after the count has reached 60 gives a surplus entry time to show
  // up.
  for (int i = 0; i < 100; ++i) ConferenceHostTestAccess::AddChat(*host, 0, "h", 1000 + i, "t" + std::to_string(i));
  auto late = Join("Late");
  ASSERT_TRUE(Eventually(5000, [&] { return late->sink.Count(Kind::ChatReceived) == 60; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto chats = late->sink.Of(Kind::ChatReceived);
  ASSERT_EQ(chats.size(), 60u);
  EXPECT_EQ(chats.front()->text, "t40");
  EXPECT_EQ(chats.back()->text, "t99");
  late->client.Stop();

  host->ClearHistory();
  // 151 entries against a limit of 150 push out exactly one, t0.
  for (int i = 0; i < 151; ++i) ConferenceHostTestAccess::AddChat(*host, 0, "h", i, "t" + std::to_string(i));
  auto h = host->History();
  ASSERT_EQ(h.size(), 150u);
  EXPECT_EQ(h.front().Text(), "t1");

  host->ClearHistory();
  ConferenceHostTestAccess::AddChat(*host, 0, "h", 1, "old text");
  // Each picture has a size of its own, 100 to 140 bytes, which serves as its mark. One of the 41
  // has to go, the one with 100 bytes, so the entry after the text has 101.
  for (int i = 0; i < 41; ++i) ConferenceHostTestAccess::AddPicture(*host, 3, 100 + i);
  h = host->History();
  size_t pictures = 0;
  for (auto& e : h) pictures += e.kind == 2;
  EXPECT_EQ(pictures, 40u);
  EXPECT_EQ(h.front().Text(), "old text");  // texts are not removed for pictures
  EXPECT_EQ(h[1].JpegSize(), 101u);     // the oldest picture went

  // Stored pictures are bounded in bytes as well.
  host->ClearHistory();
  // The sum is checked from both sides: it must not exceed the limit, and it may fall short of it
  // by one picture at most, or more was removed than necessary.
  for (int i = 0; i < 10; ++i) ConferenceHostTestAccess::AddPicture(*host, 3, 8u << 20);
  size_t bytes = 0;
  for (auto& e : host->History()) bytes += e.JpegSize();
  EXPECT_LE(bytes, kHistoryMaxPictureBytes);
  EXPECT_GE(bytes, kHistoryMaxPictureBytes - (8u << 20));
}

TEST_F(HostFixture, PictureRelayDropsAWrongSenderByte) {
  auto a = Join("Ann");
  RawMember r;
  ASSERT_TRUE(r.Join(port, "1234", "Raw"));
  ASSERT_TRUE(Eventually(3000, [&] { return a->client.Members().size() == 3; }));
  Bytes jpeg = SmallJpeg();
  // Both frames travel in order on one connection, so once the second has reached Ann the host has
  // already dealt with this one. A count of one then proves that it was dropped.
  r.Send(ConfMsgType::Picture, PicturePayload(uint8_t(r.id + 50), 32, 24, jpeg));  // not its own id
  r.Send(ConfMsgType::Picture, PicturePayload(uint8_t(r.id), 0, 0, jpeg));
  ASSERT_TRUE(a->sink.WaitKind(3000, Kind::PictureReceived));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto pics = a->sink.Of(Kind::PictureReceived);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0]->memberId, r.id);
  EXPECT_EQ(pics[0]->name, "Raw");
  ASSERT_TRUE(pics[0]->picture);
  EXPECT_EQ(pics[0]->width, 32);  // the frame said 0: the decoded size
  EXPECT_EQ(pics[0]->height, 24);
  EXPECT_EQ(sink.Count(Kind::PictureReceived), 1u);

  // Nine bytes: relayed and reported without a picture, not stored.
  r.Send(ConfMsgType::Picture, PicturePayload(uint8_t(r.id), 5, 5, {}));
  ASSERT_TRUE(Eventually(3000, [&] { return a->sink.Count(Kind::PictureReceived) == 2; }));
  EXPECT_FALSE(a->sink.Of(Kind::PictureReceived)[1]->picture);
  size_t stored = 0;
  for (auto& e : host->History()) stored += e.kind == 2;
  EXPECT_EQ(stored, 1u);

  ASSERT_TRUE(host->SendPicture(jpeg, 32, 24));
  ASSERT_TRUE(a->sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::PictureReceived && e.memberId == 0 && e.name == "主持人";
  }));
  // A late member gets the member's stored picture again, not the host's own.
  auto late = Join("Late");
  ASSERT_TRUE(late->sink.WaitKind(3000, Kind::PictureReceived));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto replayed = late->sink.Of(Kind::PictureReceived);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0]->memberId, r.id);
  EXPECT_TRUE(replayed[0]->picture);
}

TEST_F(HostFixture, FilesReachEveryMemberIdentically) {
  std::string err;
  // No file exists at this path, yet the error speaks of missing members: that check comes first.
  EXPECT_FALSE(host->SendFile((dir.path / "none").string(), err));
  EXPECT_EQ(err, "现在还没有其他人进会，文件没发出去");
  auto a = Join("Ann", "a");
  auto b = Join("Bob", "b");
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 3; }));
  std::string data = WriteRandomFile(dir.path / "发送.bin", 700000, 1);
  ASSERT_TRUE(host->SendFile((dir.path / "发送.bin").string(), err));
  for (Member* m : {a.get(), b.get()}) {
    ASSERT_TRUE(m->sink.WaitKind(5000, Kind::FileReceived));
    auto done = m->sink.Of(Kind::FileReceived)[0];
    EXPECT_EQ(done->memberId, 0);
    EXPECT_EQ(done->text, "发送.bin");
    EXPECT_EQ(ReadAll(done->path), data);
    std::vector<int> percents;
    for (auto* e : m->sink.Of(Kind::FileProgress)) percents.push_back(e->percent);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_GE(percents.size(), 10u);  // every tenth crossed
  }
  // A member's file reaches the host and the other member.
  std::string data2 = WriteRandomFile(dir.path / "ann.txt", 100000, 2);
  ASSERT_TRUE(a->client.SendFile((dir.path / "ann.txt").string(), err));
  ASSERT_TRUE(sink.WaitKind(5000, Kind::FileReceived));
  EXPECT_EQ(ReadAll(sink.Of(Kind::FileReceived)[0]->path), data2);
  EXPECT_EQ(sink.Of(Kind::FileReceived)[0]->memberId, 1);
  ASSERT_TRUE(b->sink.WaitEvent(5000, [](const ConfEvent& e) {
    return e.kind == Kind::FileReceived && e.memberId == 1 && e.text == "ann.txt";
  }));
  for (auto* e : b->sink.Of(Kind::FileReceived)) {
    if (e->memberId == 1) {
      EXPECT_EQ(ReadAll(e->path), data2);
    }
  }
}

TEST_F(HostFixture, AMemberLeavingMidFileIsDroppedAndTheOthersGoOn) {
  auto a = Join("Ann", "a");
  RawMember stalled;  // joins and never reads: the host's sending waits on it
  ASSERT_TRUE(stalled.Join(port, "1234", "Stalled"));
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 3; }));
  // The file has to be larger than what the sockets and the host's queue take in for a member that
  // does not read, or it would be finished before Stalled could hold it back.
  std::string data = WriteRandomFile(dir.path / "big.bin", 24u << 20, 3);
  std::string err;
  ASSERT_TRUE(host->SendFile((dir.path / "big.bin").string(), err));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(a->sink.Count(Kind::FileReceived), 0u);  // held back by the stalled member
  // Closing the socket is what ends the host's wait. Ann's copy must then be complete, although
  // the other receiver vanished in the middle of the file.
  stalled.Close();
  ASSERT_TRUE(a->sink.WaitKind(20000, Kind::FileReceived));
  EXPECT_EQ(ReadAll(a->sink.Of(Kind::FileReceived)[0]->path), data);
}

TEST_F(HostFixture, AMemberThatStopsReadingKeepsTheHostBounded) {
  auto a = Join("Ann", "a");
  RawMember stalled;
  ASSERT_TRUE(stalled.Join(port, "1234", "Stalled"));
  ASSERT_TRUE(Eventually(3000, [&] { return host->MemberInfos().size() == 3; }));
  Bytes big(1u << 20, 0x11);
  size_t peak = 0;
  for (int i = 0; i < 60; ++i) {
    // Ann's own queue is drained before the next picture so that every one reaches the host.
    ASSERT_TRUE(a->client.SendPicture(big, 100, 100));
    // The result is not checked here; a picture that does not arrive shows in the count of 60
    // after the loop.
    Eventually(2000, [&] { return sink.Count(Kind::PictureReceived) == size_t(i + 1); });
    // Keeps the highest value rather than the last, because the queue may have shrunk again by the
    // end.
    peak = std::max(peak, host->QueuedBytesTotal());
  }
  EXPECT_EQ(sink.Count(Kind::PictureReceived), 60u);
  EXPECT_LE(peak, kQueueMaxBytes);
  EXPECT_GE(peak, kQueueMaxBytes / 2);  // the stalled member really held frames back
  size_t stored = 0;
  for (auto& e : host->History()) stored += e.JpegSize();
  EXPECT_LE(stored, kHistoryMaxPictureBytes);
}

TEST(ConfAdmissionSession, AMemberWithoutANameLineIsAdmittedUnderItsAddress) {
  ConfHostOptions o = LoopbackHost();
  o.handshakeTimeoutMs = 300;
  ConferenceHost host(o);
  std::string err;
  ASSERT_TRUE(host.Start("1234", "h", err));
  RawMember r;
  ASSERT_TRUE(r.Connect(host.BoundPort()));
  r.SendText("QMCF2 1234\n");
  EXPECT_EQ(r.ReadLine(), "OK 1");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(3000, [&] { return host.MemberInfos().size() == 2; }));
  // The host waits 300 ms for the NAME line, but this clock starts only after the reply has been
  // read, when that wait may already have begun. The check therefore asks for 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(host.MemberInfos()[1].name, "127.0.0.1");
  // Frames flow without a time-out from here on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The pause before this is longer than the 300 ms handshake limit, so a time-out still in force
  // would have dropped the silent member by now.
  EXPECT_EQ(host.MemberInfos().size(), 2u);
}

TEST(ConfAdmissionSession, AMembersFileWaitsWhileItsQueueIsFull) {
  RawListener stalled;  // answers the handshake, then never reads
  std::thread double_([&] {
    int s = stalled.Accept();
    char line[256];
    ReadLineFromSocket(s, line, sizeof line);
    SendAll(s, "OK 3\n", 5);
    ReadLineFromSocket(s, line, sizeof line);
    // Holding the socket open without reading keeps the client's sender blocked through the checks
    // below; closing it early would turn a full queue into a lost connection.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::close(s);
  });
  ConferenceClient c(LoopbackClient(stalled.port));
  RecordingSink sink;
  std::string err;
  ASSERT_TRUE(c.Start("127.0.0.1", "1234", "Ann", &sink, err)) << err;
  EXPECT_EQ(c.m_ownMemberId, 3);
  // Large pictures fill the socket and hold the sender; small frames then pile up in the queue.
  for (int i = 0; i < 3; ++i) c.SendPicture(Bytes(4u << 20, 1), 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Results are ignored because chats may be refused once the queue is full; what matters is that
  // it is full when SendFile is called.
  for (int i = 0; i < 450; ++i) c.SendChat("x");
  EXPECT_FALSE(c.SendFile("/etc/hostname", err));
  EXPECT_EQ(err, "上一条还在传，稍等一下");
  // Called before the join, so Stop has to return while the other side still holds the connection
  // open and reads nothing.
  c.Stop();
  double_.join();
}
