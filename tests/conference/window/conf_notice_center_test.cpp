// The main window's conference notices and commands: two consoles' sides over loopback, the start-notice table
// with its trust rules and age limit, and the refusals of the start and join commands.
#include <gtest/gtest.h>

#include <QTest>
#include <map>

#include "conference/window/conf_notice_center.h"
#include "tests/conference/window/conf_window_support.h"

using namespace qmtest;

namespace {

// Tests ConfNoticeCenter through a hub that answers from plain fields and records each balloon,
// log entry and broadcast. Nothing carries lines between the two consoles: a test takes a line
// from one side and hands it to the other, to the center and, where needed, to the conference
// window as well. Start and join lines are recorded in the hub, while the stop line a window sends
// is recorded in its FakeMainFrame. Closing works the same way, as the test passes the reported
// window back to OnConfWndClosed.
class FakeHub : public ConfNoticeHub {
 public:
  // The parameters hide the members of the same name, so each member is set from its parameter.
  // The hub only borrows both objects, which have to outlive it.
  FakeHub(FakeMainFrame* frame, FakePrompter* prompter) : frame(frame), prompter(prompter) {}
  ConfMainFrame* Frame() override { return frame; }
  ConfPrompter* Prompter() override { return prompter; }
  QString OwnNodeAddress() const override { return frame->node; }
  bool NetworkReady() const override { return ready; }
  QString DeviceName() const override { return deviceName; }
  QString LocalVirtualIp() const override { return localIp; }
  QString SelectedMemberName() const override { return QStringLiteral("row-name"); }
  QString SelectedMemberIp() const override { return QStringLiteral("10.0.0.77"); }
  QString MemberIpForAddress(const QString& a) const override {
    auto it = ips.find(a);
    // A null string means that the address belongs to no member; the center then does not take
    // that node's start notice.
    return it == ips.end() ? QString() : it->second;
  }
  QString MemberNameForAddress(const QString& a) const override {
    auto it = names.find(a);
    return it == names.end() ? QString() : it->second;
  }
  void ShowBalloon(const QString& title, const QString& text) override { balloons.push_back(title + " / " + text); }
  void AppendLog(const QString& text) override { log.push_back(text); }
  void Broadcast(const QString& line) override { lines.push_back(line); }
  QString ConfCodeText() const override { return codeText; }
  void FocusConfCodeEdit() override { ++focusCalls; }
  // The clock moves only when a test sets tick, so notice ages are exact to the millisecond.
  uint64_t TickMs() const override { return tick; }

  FakeMainFrame* frame;
  FakePrompter* prompter;
  bool ready = true;
  QString deviceName, localIp = QStringLiteral("10.147.17.5"), codeText;
  std::map<QString, QString> ips, names;
  QStringList balloons, log, lines;
  int focusCalls = 0;
  uint64_t tick = 1000;
};

const QString kHostNode = QStringLiteral("aaaaaaaaaa");
const QString kMemberNode = QStringLiteral("bbbbbbbbbb");
const QString kOtherNode = QStringLiteral("cccccccccc");

TEST(ConfNoticeCenterTest, StartNoticeJoinAndStopBetweenTwoConsoles) {
  QTemporaryDir dir;
  FakeMainFrame hostFrame(kHostNode, dir.filePath("h")), memberFrame(kMemberNode, dir.filePath("m"));
  FakePrompter hostPrompter, memberPrompter;
  FakeHub hostHub(&hostFrame, &hostPrompter), memberHub(&memberFrame, &memberPrompter);
  hostHub.deviceName = QStringLiteral("Hana");
  memberHub.deviceName = QStringLiteral("");  // falls back to the selected row's name
  memberHub.localIp = QStringLiteral("");
  memberHub.ips[kHostNode] = QStringLiteral("127.0.0.1");
  memberHub.names[kHostNode] = QStringLiteral("Hana");
  memberHub.names[kOtherNode] = QStringLiteral("Carl");
  memberHub.ips[kOtherNode] = QStringLiteral("127.0.0.9");

  ConfNoticeCenter hostSide(&hostHub, LoopbackWindowOptions());
  // Fixes the code, which otherwise derives from the tick, so that the lines below can be compared
  // as whole strings.
  hostSide.m_makeCode = [] { return QStringLiteral("4821"); };
  hostSide.OnStartConference();
  ASSERT_TRUE(hostSide.WindowActive());
  ASSERT_EQ(hostHub.lines.size(), 1);
  EXPECT_EQ(hostHub.lines[0], QStringLiteral("#QMCONF|start|4821|Hana|10.147.17.5"));
  EXPECT_TRUE(hostHub.log.contains(QStringLiteral("内部会议 4821 已开始（发起人 Hana）")));

  // A second start while one runs is refused.
  hostSide.OnStartConference();
  ASSERT_EQ(hostPrompter.messages.size(), 1);
  EXPECT_EQ(hostPrompter.messages[0], QStringLiteral("发起会议: 你已经在会议 4821 里，先结束它再开新的。"));

  // The member side has to dial the port the host really got, so the host must be running before
  // these options are built.
  ConfNoticeCenter memberSide(&memberHub, LoopbackWindowOptions(hostSide.Window()->Host().BoundPort()));
  // The text names another address; the host is reached at its own member address.
  const QString start = QStringLiteral("#QMCONF|start|4821|Hana|10.9.9.9");
  memberSide.HandleConferenceTag(kHostNode, start);
  ASSERT_EQ(memberHub.balloons.size(), 1);
  EXPECT_EQ(memberHub.balloons[0],
            QStringLiteral("局域网会议 4821 / Hana 发起了一场内部会议。在左侧「内部会议」填 4821，点「加入会议」即可。"));
  EXPECT_TRUE(memberHub.log.contains(QStringLiteral("【会议】收到 Hana 的会议通知（会议号 4821）")));
  ASSERT_NE(memberSide.Notices().Find("4821"), nullptr);
  EXPECT_EQ(memberSide.Notices().Find("4821")->hostIp, QStringLiteral("127.0.0.1"));
  // The same sender's second start changes nothing; a start from a node that is no member is not taken.
  memberSide.HandleConferenceTag(kHostNode, start);
  // This node is in neither of the hub's maps. Its line reuses code 4821 and must not replace the
  // stored host.
  memberSide.HandleConferenceTag(QStringLiteral("dddddddddd"), QStringLiteral("#QMCONF|start|4821|Eve|10.0.0.1"));
  EXPECT_EQ(memberHub.balloons.size(), 1);

  // The blanks around the code are trimmed before its length is checked.
  memberHub.codeText = QStringLiteral(" 4821 ");
  memberSide.OnJoinConference();
  ASSERT_TRUE(memberSide.WindowActive());
  ASSERT_EQ(memberHub.lines.size(), 1);
  // Device name and local address are both empty here, so the line falls back to the selected
  // row's name and address.
  EXPECT_EQ(memberHub.lines[0], QStringLiteral("#QMCONF|join|4821|row-name|10.0.0.77"));
  EXPECT_TRUE(memberHub.log.contains(QStringLiteral("已加入内部会议 4821（发起人 Hana）")));
  // The host learns of the new member over the socket, so its list reaches two entries, host and
  // guest, only after a while.
  ASSERT_TRUE(WaitFor([&] { return hostSide.Window()->Members().size() == 2; }));

  // While in that conference, its notices raise no balloon; a stop from another node does nothing at all.
  memberSide.HandleConferenceTag(kOtherNode, QStringLiteral("#QMM|x|4821|Carl|hi"));
  // Only the node that started a conference can stop it. The name Hana in the text does not help,
  // because the sender is node kOtherNode.
  memberSide.HandleConferenceTag(kOtherNode, QStringLiteral("#QMCONF|stop|4821|Hana|"));
  EXPECT_EQ(memberHub.balloons.size(), 1);
  EXPECT_NE(memberSide.Notices().Find("4821"), nullptr);
  // The window gets the same line separately and has to apply the sender rule itself.
  memberSide.Window()->HandleFeedTag(QStringLiteral("#QMCONF|stop|4821|Hana|"), kOtherNode, "Carl");
  EXPECT_TRUE(memberSide.WindowActive());

  // A closing report for a window that still runs (a stale report carrying a reused address) frees nothing.
  hostSide.OnConfWndClosed(hostSide.Window());
  ASSERT_NE(hostSide.Window(), nullptr);

  // The host ends; its stop line reaches the member's side and its window.
  hostPrompter.answerYes = true;
  // Ending asks for confirmation first, which answerYes has just granted.
  hostSide.Window()->OnEndOrLeave();
  ASSERT_EQ(hostFrame.lines.size(), 1);
  const QString stop = hostFrame.lines[0];
  memberSide.HandleConferenceTag(kHostNode, stop);
  // The stop from the starting node removes the entry, so the code can no longer be joined from
  // this table.
  EXPECT_EQ(memberSide.Notices().Find("4821"), nullptr);
  EXPECT_EQ(memberHub.balloons.size(), 1);  // the window handles its own end
  memberSide.Window()->HandleFeedTag(stop, kHostNode, "Hana");
  // The window is inactive now but still exists; it is released only when its closing is reported
  // below.
  EXPECT_FALSE(memberSide.WindowActive());

  // Both windows report their closing and are freed.
  ASSERT_TRUE(WaitFor([&] { return hostFrame.receiver.closed.size() == 1 && memberFrame.receiver.closed.size() == 1; }));
  // The same call freed nothing while the conference ran; now that the window has ended, it
  // releases it.
  hostSide.OnConfWndClosed(hostFrame.receiver.closed[0]);
  memberSide.OnConfWndClosed(memberFrame.receiver.closed[0]);
  EXPECT_EQ(hostSide.Window(), nullptr);
  EXPECT_EQ(memberSide.Window(), nullptr);
}

TEST(ConfNoticeCenterTest, NoticesOfOtherConferencesAndRefusals) {
  QTemporaryDir dir;
  FakeMainFrame frame(kMemberNode, dir.path());
  FakePrompter prompter;
  FakeHub hub(&frame, &prompter);
  hub.ips[kHostNode] = QStringLiteral("127.0.0.1");
  hub.names[kHostNode] = QStringLiteral("Hana");
  // Port 1 on loopback stands for a host where nobody listens, which the last join attempt relies
  // on.
  ConfNoticeCenter side(&hub, LoopbackWindowOptions(1));

  // The counts add up over the table, as the hub is not cleared between rows. The order matters
  // too: the stop for 7777 is ignored before the start and raises the third balloon after it.
  struct Case {
    QString from, body;
    int balloons;  // balloons after the line
  };
  const Case cases[] = {
      {kMemberNode, "#QMCONF|start|1111|Me|10.0.0.1", 0},  // own line
      {kHostNode, "#QMCONF|join|1111|Hana|10.0.0.1", 0},
      {kHostNode, "#QMCONF|leave|1111|Hana|10.0.0.1", 0},
      {kHostNode, "#QMCONF|start|1111", 0},
      {kHostNode, "#QMCONF|", 0},
      {kHostNode, "#QMCONF|stop|7777|Hana|", 0},  // never started by this sender
      {kHostNode, "#QMCONF|start|7777|Hana|x", 1},
      {kHostNode, "#QMM|x|7777|Mallory|hello|there", 2},
      {kHostNode, "#QMM|x|7777|nobar", 2},
      {kHostNode, "#QMCONF|stop|7777|Hana|", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    side.HandleConferenceTag(c.from, c.body);
    EXPECT_EQ(hub.balloons.size(), c.balloons);
  }
  // The shown name is the member list's Hana, not the Mallory in the line. Only the first bars
  // separate fields, so the bar inside the message text survives.
  EXPECT_EQ(hub.balloons[1], QStringLiteral("局域网会议 7777 / Hana：hello|there"));
  EXPECT_EQ(hub.balloons[2], QStringLiteral("局域网会议 7777 / Hana 结束了会议。"));
  EXPECT_EQ(side.Notices().Size(), 0u);

  // Refusals of the join command.
  struct Refusal {
    bool ready;
    QString code;
    // Milliseconds since the 2222 notice was taken, added to that tick before the join.
    uint64_t age;
    QString message;
  };
  // The empty address field does no harm, since the host's address is looked up by node.
  side.HandleConferenceTag(kHostNode, "#QMCONF|start|2222|Hana|");
  const uint64_t taken = hub.tick;
  const QString none = QStringLiteral("没收到这个会议号的开会通知。\n\n确认发起人已经点过「发起会议」，并且你们在同一个网络里"
                                      "（网内广播要拉得到）。");
  // The first row has a valid, known code, so its refusal shows that the network is checked first.
  // The last row is one millisecond past the age limit and gets the same message as a code never
  // announced.
  const Refusal refusals[] = {
      {false, "2222", 0, QStringLiteral("请先加入一个网络。内部会议只对同一网络里的成员可见。")},
      {true, "12345", 0, QStringLiteral("先在「加入会议」那一栏填 4 位会议号，再点按钮。")},
      {true, "123", 0, QStringLiteral("先在「加入会议」那一栏填 4 位会议号，再点按钮。")},
      {true, "3333", 0, none},
      {true, "2222", kConfNoticeMaxAgeMs + 1, none},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.code.toStdString());
    prompter.messages.clear();
    hub.ready = r.ready;
    hub.codeText = r.code;
    hub.tick = taken + r.age;
    side.OnJoinConference();
    ASSERT_EQ(prompter.messages.size(), 1);
    EXPECT_EQ(prompter.messages[0], QStringLiteral("加入会议: ") + r.message);
    EXPECT_EQ(side.Window(), nullptr);
  }
  // Only the two codes of wrong length, 12345 and 123, move the focus to the edit field; the other
  // three refusals leave it alone.
  EXPECT_EQ(hub.focusCalls, 2);
  EXPECT_NE(side.Notices().Find("2222"), nullptr);  // a stale entry stays

  // A join the window refuses (nobody listens) leaves no line, no log and no window.
  hub.tick = taken;
  // With the tick back at the moment of the notice, 2222 is fresh again, so this join passes the
  // center's checks and fails only at the connection.
  hub.codeText = "2222";
  prompter.messages.clear();
  side.OnJoinConference();
  EXPECT_EQ(side.Window(), nullptr);
  // The join line is sent only after the window has joined, so other members never hear of the
  // failed attempt.
  EXPECT_TRUE(hub.lines.isEmpty());
  ASSERT_EQ(prompter.messages.size(), 1);
  EXPECT_TRUE(prompter.messages[0].startsWith(QStringLiteral("加入会议: ")));

  hub.ready = false;
  prompter.messages.clear();
  side.OnStartConference();
  ASSERT_EQ(prompter.messages.size(), 1);
  EXPECT_EQ(prompter.messages[0], QStringLiteral("发起会议: 请先加入一个网络。内部会议只对同一网络里的成员可见。"));
}

// The tick is cut to 32 bits, reduced modulo 9000 and raised by 1000, so codes run from 1000 to
// 9999 and never lose a leading zero.
TEST(ConfNoticeCenterTest, CodesAreFourDigits) {
  QTemporaryDir dir;
  FakeMainFrame frame(kHostNode, dir.path());
  FakePrompter prompter;
  FakeHub hub(&frame, &prompter);
  ConfNoticeCenter side(&hub);
  // The values sit at the turning points: 8999 gives 9999, 9000 wraps to 1000, and 4294967295
  // gives 5295 + 1000 = 6295. The last one is cut to 5 and gives 1005; without the cut to 32 bits
  // it would give 6301.
  for (uint64_t t : {0ull, 8999ull, 9000ull, 4294967295ull, 4294967296ull + 5}) {
    hub.tick = t;
    const QString code = side.m_makeCode();
    EXPECT_EQ(code, QString::number(static_cast<uint32_t>(t) % 9000u + 1000u));
    EXPECT_EQ(code.size(), 4);
  }
}

}  // namespace
