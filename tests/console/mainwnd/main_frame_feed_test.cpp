// The main window's broadcast feed against the fake background service: the poll table (first poll without
// balloons, positions, tagged lines kept out, the row cap), the balloon's throttle on a test clock and its cut,
// the fetch warning, and posting a message.
#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "console/mainwnd/main_frame.h"
#include "engine/json/json_value.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// The first network is the one in use after Create; the second, at index 1 of the network list, is
// there for the tests that switch.
const char* kDoc = R"({"displayName":"工作站","networks":[
  {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[]},
  {"id":"5a1c00e2b4d6f802","name":"家庭网","status":"authorized","ip":"10.0.0.5","members":[]}]})";

// An empty from and a null name leave their keys out of the JSON, which is how the sender
// fallbacks are reached.
struct Item {
  int64_t id;
  const char* from;
  const char* name;  // null: no "name" key
  std::string body;
  const char* ts;
};

// The service's answer carrying one feed document.
ServiceAction Feed(const std::vector<Item>& items, int64_t lastId) {
  qm::JsonValue feed = qm::JsonValue::MakeObject();
  qm::JsonValue list = qm::JsonValue::MakeArray();
  for (const Item& i : items) {
    qm::JsonValue v = qm::JsonValue::MakeObject();
    v.SetNumber("id", i.id);
    if (*i.from) v.SetString("from", i.from);
    if (i.name) v.SetString("name", i.name);
    v.SetString("body", i.body);
    v.SetString("ts", i.ts);
    list.Push(v);
  }
  feed.Set("items", list);
  // A negative lastId leaves the key out, for the case where the feed names no new position.
  if (lastId >= 0) feed.SetNumber("lastId", lastId);
  qm::JsonValue reply;
  reply.SetBool("ok", true);
  // The feed travels as a string inside the reply, so the receiver has to parse twice: first the
  // reply, then its "feed" text.
  reply.SetString("feed", feed.Dump());
  return ServiceAction::Reply(reply.Dump());
}

// The reply itself says ok, so the failure can be seen only by looking at the feed text.
ServiceAction RawFeed(const std::string& text) {
  qm::JsonValue reply;
  reply.SetBool("ok", true);
  reply.SetString("feed", text);
  return ServiceAction::Reply(reply.Dump());
}

const char* kTs = "2026-12-26T08:15:42Z";
// Items from this address count as the user's own: the row is marked mine and no balloon is
// raised.
const char* kOwn = "0a1b2c3d4e";

// Cuts off whatever stands before the match, so the expected lines need not know the prefix of a
// log line.
QStringList LinesWith(const CMainFrame& f, const QString& what) {
  QStringList out;
  for (const QString& line : f.LogText().split(QStringLiteral("\r\n")))
    if (line.contains(what)) out << line.mid(line.indexOf(what));
  return out;
}

}  // namespace

class MainFrameFeedTest : public MainFrameFixture {
 protected:
  CMainFrame& MakeFeedFrame() {
    ServiceAnswersHello();
    fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter_;
    options.shell = &shell_;
    // The clock is read through this pointer at each call, so a test moves time just by setting
    // now_.
    options.tickMs = [this] { return now_; };
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    return *frame_;
  }

  // The tray's balloons of the feed, as "title：text".
  static QStringList Balloons() {
    QStringList out;
    // Only balloons with the feed's title count; others in the tray would upset the numbers.
    for (const auto& b : TrayArea().balloons)
      if (b.first == U("网内会话")) out << U("网内会话：") + b.second;
    return out;
  }

  uint64_t now_ = 100000;
  RecordingPrompter prompter_;
  RecordingShell shell_;
};

// The seven scripted answers meet seven direct calls of PollBroadcasts, one each and in order,
// while now_ is moved by hand between them. An added poll shifts every later answer.
TEST_F(MainFrameFeedTest, PollsTakeNewItemsOnlyAndKeepTaggedLinesOutOfView) {
  const std::string longBody(89, 'x');
  fake_.Script("broadcasts",
               std::vector<ServiceAction>{
                   // First poll of the network: rows, no balloon; tagged lines are handed on only.
                   Feed({{1, "aa00000002", "手机", "早上好", kTs},
                         {2, kOwn, "工作站", "我的消息", kTs},
                         {3, "aa00000002", "手机", "#QMCONF|start|1234|手机|10.147.20.7", kTs},
                         {4, "aa00000003", "平板", "#QMM|anything", kTs},
                         {5, "aa00000003", nullptr, "<b>无名</b>", "short"},
                         {6, "", nullptr, "谁", kTs},
                         {0, "aa00000002", "手机", "id 0 skipped", kTs}},
                        6),
                   // Repeats below the position are ignored; two items with one new id both count.
                   Feed({{6, "", nullptr, "谁", kTs},
                         {7, "aa00000002", "手机", "第一条", kTs},
                         {7, "aa00000002", "手机", "第二条", kTs}},
                        7),
                   // Not a feed: one warning for the run of failures.
                   RawFeed("upstream said no"),
                   RawFeed("{\"noitems\":1}"),
                   // Fetched again: the balloon needs 3 s since the last one.
                   Feed({{8, "aa00000002", "手机", "太快", kTs}}, 8),
                   Feed({{9, kOwn, "工作站", "自己的不提醒", kTs}, {10, "aa00000002", "手机", longBody, kTs}}, 10),
                   // Without "lastId" the position stays.
                   Feed({{11, "aa00000002", "手机", "无位置", kTs}}, -1),
               });
  CMainFrame& f = MakeFeedFrame();
  const QString balloon = U("网内会话：");

  f.PollBroadcasts();
  // Of the seven items, 3 and 4 are tagged and id 0 is skipped, which leaves 1, 2, 5 and 6 as
  // rows.
  ASSERT_EQ(f.m_feedMessages.size(), 4u);
  EXPECT_EQ(f.m_feedMessages[0].time, U("08:15:42"));
  EXPECT_EQ(f.m_feedMessages[0].sender, U("手机"));
  EXPECT_FALSE(f.m_feedMessages[0].mine);
  EXPECT_TRUE(f.m_feedMessages[1].mine);
  // The sender is the name, failing that the address, and failing both a fixed text: item 5 has
  // only an address, item 6 has neither.
  EXPECT_EQ(f.m_feedMessages[2].sender, U("aa00000003"));
  EXPECT_EQ(f.m_feedMessages[2].body, U("<b>无名</b>"));
  EXPECT_EQ(f.m_feedMessages[2].time.size(), 8);  // the local time of the poll
  EXPECT_EQ(f.m_feedMessages[3].sender, U("未知设备"));
  // The position passes the tagged items 3 and 4 as well, so they are not asked for again.
  EXPECT_EQ(f.m_feedLastId, 6);
  EXPECT_EQ(LinesWith(f, U("【广播】")),
            (QStringList{U("【广播】手机：早上好"), U("【广播】工作站：我的消息"), U("【广播】aa00000003：<b>无名</b>"),
                         U("【广播】未知设备：谁")}));
  EXPECT_FALSE(f.LogText().contains(U("#QMCONF|")));
  EXPECT_FALSE(f.LogText().contains(U("#QMM|")));
  EXPECT_TRUE(Balloons().isEmpty());
  EXPECT_EQ(f.m_chatList.GetCount(), 4);

  now_ = 200000;
  f.PollBroadcasts();
  ASSERT_EQ(f.m_feedMessages.size(), 6u);
  // Both items with id 7 are kept because each id is compared with the position from before the
  // poll, 6, and not with the other items of the same answer. The repeated item 6 is dropped.
  EXPECT_EQ(f.m_feedMessages[4].body, U("第一条"));
  EXPECT_EQ(f.m_feedMessages[5].body, U("第二条"));
  EXPECT_EQ(Balloons(), QStringList{U("网内会话：手机：第一条")});  // the second is within 3 s

  f.PollBroadcasts();
  f.PollBroadcasts();
  // The second bad answer adds no line: the warning carries the text of the first failure and is
  // not repeated until a fetch succeeds.
  EXPECT_EQ(LinesWith(f, U("[警告] 网内广播拉取失败")),
            QStringList{U("[警告] 网内广播拉取失败（5a1c00e2b4d6f801）：upstream said no")});
  EXPECT_EQ(f.m_feedMessages.size(), 6u);
  // A failed fetch leaves the position alone, so the next good one picks up where the last good
  // one ended.
  EXPECT_EQ(f.m_feedLastId, 7);

  // 202999 - 200000 = 2999 ms, one short of the 3 s, so item 8 raises no balloon. The good fetch
  // still clears the warned flag.
  now_ = 202999;
  f.PollBroadcasts();
  EXPECT_EQ(Balloons().size(), 1);
  EXPECT_FALSE(f.m_feedWarned);

  // 6000 ms after the last balloon. The user's own item 9 comes first in this answer and must not
  // use up the turn of item 10.
  now_ = 206000;
  f.PollBroadcasts();
  const QStringList balloons = Balloons();
  ASSERT_EQ(balloons.size(), 2);
  // "手机：" and 89 characters make 92: cut to 88 and the ellipsis.
  EXPECT_EQ(balloons[1], balloon + (U("手机：") + QString::fromStdString(longBody)).left(88) + QChar(0x2026));

  f.PollBroadcasts();
  // Item 11 became a row, yet the position is still 10, since only "lastId" moves it.
  EXPECT_EQ(f.m_feedLastId, 10);
  EXPECT_EQ(f.m_feedMessages.back().body, U("无位置"));

  // Every request asked from the position then in force.
  std::vector<int64_t> since;
  for (const auto& r : fake_.Requests()) {
    if (r.cmd != "broadcasts") continue;
    qm::JsonValue v;
    ASSERT_TRUE(qm::ParseJson(r.body, v));
    since.push_back(v.Get("since").AsInt64());
  }
  // The three 7s are the two failed fetches and the good one after them, which brought item 8.
  EXPECT_EQ(since, (std::vector<int64_t>{0, 6, 7, 7, 7, 8, 10}));
}

TEST_F(MainFrameFeedTest, BalloonsOnlyWhileTheWindowIsHiddenAndTextCutAt90) {
  struct Case {
    const char* name;
    int bodyChars;  // with "手机：" (3 characters) in front
    bool shown;     // window visible
    bool balloon;
    bool cut;
  };
  // The limit is on the whole text: 3 + 87 = 90 stays whole, while 3 + 88 = 91 is cut to 88
  // characters and the ellipsis, 89 in all.
  const Case cases[] = {
      {"90 characters whole", 87, false, true, false},
      {"91 characters cut", 88, false, true, true},
      {"visible window", 10, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tray's record outlives the frame, so balloons of the case before would be counted again.
    TrayArea().Reset();
    const std::string body(static_cast<size_t>(c.bodyChars), 'a');
    // The old item uses up the first poll, which never raises a balloon; the second poll is the
    // one under test.
    fake_.Script("broadcasts", std::vector<ServiceAction>{Feed({{1, "aa00000002", "手机", "旧", kTs}}, 1),
                                                          Feed({{2, "aa00000002", "手机", body, kTs}}, 2)});
    CMainFrame& f = MakeFeedFrame();
    if (c.shown) {
      // With this attribute the window counts as visible to Qt without appearing on a screen.
      f.setAttribute(Qt::WA_DontShowOnScreen);
      f.show();
    }
    f.PollBroadcasts();
    f.PollBroadcasts();
    const QStringList balloons = Balloons();
    ASSERT_EQ(balloons.size(), c.balloon ? 1 : 0);
    if (c.balloon) {
      const QString full = U("手机：") + QString::fromStdString(body);
      EXPECT_EQ(balloons[0], U("网内会话：") + (c.cut ? full.left(88) + QChar(0x2026) : full));
    }
    // Each case gets a new frame with its own first poll and throttle. now_ does not move between
    // the cases, so a shared throttle would swallow the second balloon.
    frame_.reset();
  }
}

TEST_F(MainFrameFeedTest, TheRowsAreCappedAndANewNetworkStartsAfresh) {
  std::vector<Item> many;
  for (int64_t id = 1; id <= 301; ++id) many.push_back({id, "aa00000002", "手机", "m" + std::to_string(id), kTs});
  fake_.Script("broadcasts", std::vector<ServiceAction>{Feed(many, 301), Feed({{1, "bb", "家", "家里", kTs}}, 1)});
  CMainFrame& f = MakeFeedFrame();
  f.PollBroadcasts();
  // Going over the cap drops a whole block of the oldest rows, not just one: of 301 items the
  // first 100 go, and m101 to m301 make 201.
  ASSERT_EQ(f.m_feedMessages.size(), 201u);
  EXPECT_EQ(f.m_feedMessages.front().body, U("m101"));
  EXPECT_EQ(f.m_feedMessages.back().body, U("m301"));

  f.m_networkList.SetCurSel(1);
  // The test emits the signal itself, right after setting the selection, to stand for the user's
  // click.
  emit f.m_networkList.selectionChanged(1);
  f.PollBroadcasts();
  EXPECT_EQ(f.m_feedNetworkId, U("5a1c00e2b4d6f802"));
  ASSERT_EQ(f.m_feedMessages.size(), 1u);
  EXPECT_EQ(f.m_feedMessages[0].body, U("家里"));
  // Id 1 is far below the old position 301; had that been carried over to the new network, this
  // item would have been ignored.
  EXPECT_EQ(f.m_feedLastId, 1);
  EXPECT_TRUE(Balloons().isEmpty());  // a first poll again
}

// Switching to a network whose feed is empty, or cannot be fetched, leaves no row of the previous one in view.
TEST_F(MainFrameFeedTest, AnotherNetworksEmptyFeedEmptiesTheChatList) {
  // Both ways of getting no rows are run, an empty feed and a failed fetch, because neither brings
  // an item that would redraw the list.
  for (const bool fetchFails : {false, true}) {
    fake_.Script("broadcasts", std::vector<ServiceAction>{Feed({{1, "aa00000002", "手机", "办公室的消息", kTs}}, 1),
                                                          fetchFails ? RawFeed("服务忙") : Feed({}, 0)});
    CMainFrame& f = MakeFeedFrame();
    f.resize(1200, 780);
    // A child widget counts as visible only when its window is shown, so the visibility checks
    // below need this.
    f.show();
    f.PollBroadcasts();
    ASSERT_EQ(f.m_chatList.Messages().size(), 1u);
    EXPECT_TRUE(f.m_chatList.isVisible());

    f.m_networkList.SetCurSel(1);
    emit f.m_networkList.selectionChanged(1);
    f.PollBroadcasts();
    EXPECT_EQ(f.m_feedNetworkId, U("5a1c00e2b4d6f802"));
    EXPECT_TRUE(f.m_feedMessages.empty());
    // The rows kept by the frame and those held by the list widget are separate, so both are
    // checked for leftovers.
    EXPECT_TRUE(f.m_chatList.Messages().empty()) << fetchFails;
    EXPECT_FALSE(f.m_chatList.isVisible()) << fetchFails;  // the empty-chat placeholder is painted instead
    frame_.reset();
  }
}

TEST_F(MainFrameFeedTest, PostingChecksTheTextAndReportsTheOutcome) {
  fake_.Script("broadcast", std::vector<ServiceAction>{ServiceAction::Reply(R"({"ok":true})"),
                                                       ServiceAction::Reply(R"({"ok":false,"error":"频道已满"})")});
  CMainFrame& f = MakeFeedFrame();
  // Runs the event loop for 40 rounds with a 5 ms sleep in each, at least 200 ms, so that the
  // answer to a post can arrive and be handled.
  auto pump = [] {
    for (int i = 0; i < 40; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // Blank text is dropped without a box; the request list at the end shows that it was not sent
  // either.
  f.m_broadcastEdit.setText(U("   "));
  f.OnSendBroadcast();
  EXPECT_TRUE(prompter_.boxes.empty());

  // The edit itself takes 500; a longer text that still got there is refused.
  f.m_broadcastEdit.setText(QString(501, QChar('a')));
  EXPECT_EQ(f.m_broadcastEdit.text().size(), 500);
  // Lifting the edit's own limit is the only way to bring 501 characters to the check in
  // OnSendBroadcast.
  f.m_broadcastEdit.setMaxLength(32767);
  f.m_broadcastEdit.setText(QString(501, QChar('a')));
  f.OnSendBroadcast();
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, U("一条广播最多 500 字。"));
  EXPECT_EQ(prompter_.boxes[0].icon, SideBoxIcon::Warning);
  // A refused text stays in the edit, so the user can shorten it.
  EXPECT_EQ(f.m_broadcastEdit.text().size(), 501);

  f.m_broadcastEdit.setText(QString(500, QChar('a')));
  // Exactly 500 characters pass. Clicking the button, where the other steps call the method, also
  // proves that the two are connected.
  f.m_sendButton.click();
  // Checked before pump, so the edit is emptied when the message goes out and not when the answer
  // comes.
  EXPECT_TRUE(f.m_broadcastEdit.text().isEmpty());
  pump();
  EXPECT_EQ(LinesWith(f, U("广播已发出")).size(), 1);
  EXPECT_TRUE(f.LogText().contains(U("正在发送广播…")));
  // A successful post asks for an early poll. The flag is put back by hand below, so that the
  // failed post can be seen to leave it unset.
  EXPECT_TRUE(f.m_pollNow.load());

  f.m_pollNow = false;
  f.m_broadcastEdit.setText(U("第二条"));
  f.OnSendBroadcast();
  pump();
  EXPECT_EQ(LinesWith(f, U("广播发送失败：")), QStringList{U("广播发送失败：频道已满")});
  EXPECT_FALSE(f.m_pollNow.load());

  std::vector<std::string> messages;
  for (const auto& r : fake_.Requests()) {
    if (r.cmd != "broadcast") continue;
    qm::JsonValue v;
    ASSERT_TRUE(qm::ParseJson(r.body, v));
    EXPECT_EQ(v.GetString("networkId"), "5a1c00e2b4d6f801");
    messages.push_back(v.GetString("message"));
  }
  // Two requests from four tries: the blank text and the 501 characters never reached the service.
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(500, 'a'), "第二条"}));
}

TEST_F(MainFrameFeedTest, WithoutANetworkNothingIsPolledOrPosted) {
  fake_.Script("hello", ServiceAction::CloseEarly());
  // With the service's hello cut off and the local engine broken too, the frame has nowhere to get
  // a network from; Create must still succeed.
  BreakLocalEngine();
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter_;
  frame_ = std::make_unique<CMainFrame>(options);
  ASSERT_EQ(frame_->Create(), 0);
  frame_->PollBroadcasts();
  EXPECT_EQ(RequestsOf("broadcasts"), 0u);
  // The text must not be blank, since blank text returns without any box and would hide the one
  // about joining a network.
  frame_->m_broadcastEdit.setText(U("hi"));
  frame_->OnSendBroadcast();
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, U("请先加入一个网络。"));
  EXPECT_EQ(prompter_.boxes[0].icon, SideBoxIcon::Information);
}
