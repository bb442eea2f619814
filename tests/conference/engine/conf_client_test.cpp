// The member side against a host double and across host restarts: dispatch rules, reconnects and give-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "conf_session_support.h"
#include "tests/support/media/memory_pcm.h"

using namespace qmconf;
using namespace qmtest;
using Kind = ConfEventKind;

namespace {

bool HasNotice(RecordingSink& sink, const std::string& text, int timeoutMs = 5000) {
  return sink.WaitEvent(timeoutMs, [&](const ConfEvent& e) { return e.kind == Kind::Notice && e.text == text; });
}

// Fills 320 samples with one constant, so that a single value in the played audio tells a test
// whose frames were heard.
Bytes AudioPayload(uint8_t sender, int16_t value) {
  Bytes p;
  PutU8(p, sender);
  for (int i = 0; i < 320; ++i) PutU16(p, uint16_t(value));
  return p;
}

}  // namespace

// The host thread plays a fixed script on a raw socket while the test thread drives the real
// client. A frame that was sent is not yet a frame the client has handled, so the first checks
// after the script wait with Eventually.
TEST(ConfClient, DispatchAgainstAHostDouble) {
  MemoryPcmScope pcm;
  RawListener double_;
  ConfClientOptions o = LoopbackClient(double_.port);
  o.useAudio = true;
  o.reconnectAttempts = 2;
  ConferenceClient client(o);
  RecordingSink sink;
  std::atomic<bool> scriptDone{false};
  std::thread host([&] {
    int s = double_.Accept();
    char line[256];
    ReadLineFromSocket(s, line, sizeof line);
    EXPECT_STREQ(line, "QMCF2 1234");
    SendAll(s, "OK\n", 3);  // no number: the member is 1
    ReadLineFromSocket(s, line, sizeof line);
    EXPECT_STREQ(line, "NAME Ann");
    // Tabs separate id, name and address. Of the four lines, "broken" has no tab and is skipped,
    // while the last one lacks the address field but still counts. That gives the three members 0,
    // 1 and 9 checked below.
    std::string list = "0\tHost\t\n1\tAnn\t127.0.0.1\nbroken\n9\tNine\n";
    SendFrame(s, uint8_t(ConfMsgType::MemberList), reinterpret_cast<const uint8_t*>(list.data()), list.size());
    for (int i = 0; i < 25; ++i) {
      Bytes own = AudioPayload(1, 6000), other = AudioPayload(9, 3000);
      SendFrame(s, uint8_t(ConfMsgType::Audio), own.data(), own.size());
      SendFrame(s, uint8_t(ConfMsgType::Audio), other.data(), other.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The name inside the frame must lose against the member list: id 9 is listed as "Nine", and
    // the event has to carry that name. The time goes out in seconds, 1700000000, and comes up in
    // milliseconds, 1700000000000.
    Bytes chat = BuildChatPayload(9, "forged name", 1700000000, "hello");
    SendFrame(s, uint8_t(ConfMsgType::Chat), chat.data(), chat.size());
    Bytes chat2 = BuildChatPayload(42, "", 1, "from nobody listed");
    SendFrame(s, uint8_t(ConfMsgType::Chat), chat2.data(), chat2.size());
    SendFrame(s, uint8_t(ConfMsgType::Video), nullptr, 0);
    uint8_t five[5] = {1, 2, 3, 4, 5};
    SendFrame(s, uint8_t(ConfMsgType::Video), five, 5);  // 1 to 7 bytes: ignored
    SendFrame(s, uint8_t(ConfMsgType::End), nullptr, 0);
    scriptDone = true;
    // Then the double goes away for good (no listener left for the reconnects), after a length over the limit.
    uint8_t head[5] = {0x01, 0x00, 0x80, 0x00, uint8_t(ConfMsgType::Picture)};
    // Leaves the test thread time to see the status after End and to find m_linked still true;
    // without the pause the connection could be gone before that check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(double_.sock);
    double_.sock = -1;
    // Only the five header bytes go out, with no payload behind them. The listener was closed
    // first, so the reconnects that follow find nobody to answer.
    SendAll(s, head, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(s);
  });
  std::string err;
  ASSERT_TRUE(client.Start("127.0.0.1", "1234", "Ann", &sink, err)) << err;
  EXPECT_TRUE(client.Start("127.0.0.1", "1234", "Ann", &sink, err));  // running: nothing changes
  EXPECT_EQ(client.m_ownMemberId, 1);
  ASSERT_TRUE(Eventually(3000, [&] { return scriptDone.load(); }));
  ASSERT_TRUE(Eventually(2000, [&] { return client.StatusText() == "发起人已结束会议"; }));
  EXPECT_TRUE(client.m_linked);  // End keeps the connection
  auto members = client.Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].name, "Nine");
  EXPECT_EQ(members[2].ip, "");
  ASSERT_TRUE(sink.WaitEvent(2000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "hello" && e.name == "Nine" && e.timeMs == 1700000000000LL;
  }));
  ASSERT_TRUE(sink.WaitEvent(2000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "from nobody listed" && e.name.empty();
  }));
  EXPECT_GE(sink.frames, 1);
  ASSERT_TRUE(Eventually(3000, [&] {
    auto p = pcm->Played();
    return std::find(p.begin(), p.end(), 3000) != p.end();
  }));
  auto played = pcm->Played();
  EXPECT_EQ(std::find(played.begin(), played.end(), 6000), played.end());  // its own id is never played

  host.join();
  EXPECT_TRUE(HasNotice(sink, "与发起人的连接中断，正在自动重连…"));
  EXPECT_TRUE(HasNotice(sink, "重连失败：发起人不在线或网络不通，请重新加入会议"));
  EXPECT_EQ(client.StatusText(), "重连失败，已退出会议");
  // Giving up sets m_stop by itself: Stop has not been called yet at this point.
  EXPECT_TRUE(client.m_stop);
  EXPECT_FALSE(client.SendChat("anyone?"));
  std::string ferr;
  EXPECT_FALSE(client.SendFile("/etc/hostname", ferr));
  EXPECT_EQ(ferr, "会议没在运行");
  client.Stop();
}

// The client keeps trying the port it first joined, so each new host has to bind that same port.
// The code then decides the outcome: with 1234 again the member gets back in, with 5678 it ends
// for good.
TEST(ConfClient, ReconnectsAfterAHostRestartAndEndsWhenTheCodeIsGone) {
  RecordingSink hostSink;
  auto host = std::make_unique<ConferenceHost>(LoopbackHost());
  std::string err;
  ASSERT_TRUE(host->Start("1234", "H", err));
  uint16_t port = host->BoundPort();
  ConfClientOptions o = LoopbackClient(port);
  // Enough attempts that the client is still trying when the replacement host comes up, and that
  // the end further down is caused by the changed code and not by running out of attempts.
  o.reconnectAttempts = 50;
  Member a(port, "", o);
  ASSERT_TRUE(a.Join("Ann"));
  host->Stop();
  EXPECT_TRUE(HasNotice(a.sink, "与发起人的连接中断，正在自动重连…"));
  EXPECT_FALSE(a.client.m_linked);
  EXPECT_FALSE(a.client.SendChat("lost"));

  host = std::make_unique<ConferenceHost>(LoopbackHost(port));
  host->m_window = &hostSink;
  ASSERT_TRUE(host->Start("1234", "H", err)) << err;
  EXPECT_TRUE(HasNotice(a.sink, "已重新连上发起人，会议状态已恢复"));
  // Read without waiting, so the flag has to be set before the notice goes out.
  EXPECT_TRUE(a.client.m_linked);
  ASSERT_TRUE(Eventually(2000, [&] { return a.client.SendChat("back again"); }));
  // The name shows that the reconnect introduced the member again, since this host object is new
  // and knew nobody.
  EXPECT_TRUE(hostSink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::ChatReceived && e.text == "back again" && e.name == "Ann";
  }));

  host->Stop();
  host = std::make_unique<ConferenceHost>(LoopbackHost(port));
  ASSERT_TRUE(host->Start("5678", "H", err));  // another conference on that host
  EXPECT_TRUE(HasNotice(a.sink, "发起人已结束这场会议"));
  EXPECT_EQ(a.client.StatusText(), "发起人已结束会议");
  EXPECT_TRUE(a.client.m_stop);
  a.client.Stop();
  EXPECT_FALSE(a.client.m_running);
}

TEST(ConfClient, GivesUpWhenTheHostStaysAway) {
  auto host = std::make_unique<ConferenceHost>(LoopbackHost());
  std::string err;
  ASSERT_TRUE(host->Start("1234", "H", err));
  Member a(host->BoundPort());
  ASSERT_TRUE(a.Join("Ann"));
  host.reset();
  EXPECT_TRUE(HasNotice(a.sink, "重连失败：发起人不在线或网络不通，请重新加入会议"));
  EXPECT_EQ(a.client.StatusText(), "重连失败，已退出会议");
  // A stop during the waits between attempts returns at once.
  auto host2 = std::make_unique<ConferenceHost>(LoopbackHost());
  ASSERT_TRUE(host2->Start("1234", "H", err));
  ConfClientOptions slow = LoopbackClient(host2->BoundPort());
  // One minute between attempts puts the client in the middle of a wait when Stop is called;
  // returning within a second proves that the wait is cut short.
  slow.reconnectPauseMs = 60000;
  Member b(host2->BoundPort(), "", slow);
  ASSERT_TRUE(b.Join("Bob"));
  host2.reset();
  EXPECT_TRUE(HasNotice(b.sink, "与发起人的连接中断，正在自动重连…"));
  auto t0 = std::chrono::steady_clock::now();
  b.client.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}
