// The conference commands and notices inside the real main window, against the fake background service.
#include <QTest>

#include "console/mainwnd/main_frame.h"
#include "tests/conference/engine/conf_test_support.h"
#include "tests/conference/window/conf_window_support.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// Drives a real CMainFrame over a scripted service and checks what the conference commands do to
// the window, the log and the broadcasts. Frame() scripts the service's answers before it creates
// the window, so the status document decides whose notices are taken and which peers the host
// admits. Commands go in as clicks or as tag lines handed to the notice center; results are read
// from the recorded requests, the log text and the prompter. Tests that start a conference end it
// and wait until m_confWnd is null.
const std::string kDoc = R"({"displayName":"工作站","networks":[
  {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
    {"name":"笔记本","address":"aa00000009","ip":"127.0.0.1","platform":"linux","online":true,"rtt":1}
  ]}]})";

class MainFrameConferenceTest : public MainFrameFixture {
 protected:
  // The answers must be scripted before Create, since the window takes its networks and members
  // from them. The reference points into frame_, so a second call would invalidate the first one's
  // result.
  CMainFrame& Frame(const std::string& doc = kDoc, bool allowLoopback = true) {
    ServiceAnswersHello();
    fake_.Script("status", ServiceAction::Reply(StatusReply(doc)));
    MainFrameOptions options = LoopbackOptions();
    options.conference = qmtest::LoopbackWindowOptions();
    // With false, connections from 127.0.0.x get no exemption and are judged by the member list,
    // which the admission test needs.
    options.conference.host.allowLoopback = allowLoopback;
    options.conferencePrompter = &prompter;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    frame_->show();
    return *frame_;
  }
  std::vector<std::string> Broadcasts() const {
    std::vector<std::string> out;
    // Keeps only the broadcast commands, in the order sent, so hello and status requests do not
    // disturb the counts.
    for (const auto& r : fake_.Requests())
      if (r.cmd == "broadcast") out.push_back(r.body);
    return out;
  }
  qmtest::FakePrompter prompter;
};

TEST_F(MainFrameConferenceTest, TileStartsAHostedConferenceAndItsClosingFreesTheWindow) {
  CMainFrame& f = Frame();
  ASSERT_EQ(f.CurrentNetworkId(), QStringLiteral("5a1c00e2b4d6f801"));
  CTileButton* tile = nullptr;
  // The tile is found by its command id, so the test does not depend on the tiles' order.
  for (auto& t : f.m_tiles)
    if (CommandIdOf(&t) == mainwnd::kIdStartConference) tile = &t;
  ASSERT_NE(tile, nullptr);
  tile->click();
  ASSERT_NE(f.m_confWnd, nullptr);
  EXPECT_TRUE(f.m_confWnd->IsActive());
  EXPECT_TRUE(f.m_confWnd->IsHost());
  EXPECT_FALSE(f.isVisible());
  const QString code = f.m_confWnd->Code();
  ASSERT_EQ(code.size(), 4);
  ASSERT_TRUE(fake_.WaitForRequests(1, 2000));
  auto lines = Broadcasts();
  ASSERT_EQ(lines.size(), 1u);
  // The name and address come from the status document: displayName and the ip of the current
  // network. A substring is searched because the recorded body may hold more than the line.
  EXPECT_NE(lines[0].find(("#QMCONF|start|" + code + "|工作站|10.147.20.5").toStdString()), std::string::npos)
      << lines[0];
  EXPECT_TRUE(f.LogText().contains(QStringLiteral("内部会议 ") + code + QStringLiteral(" 已开始（发起人 工作站）")));

  // While it runs, the join button refuses.
  f.m_joinConfButton.click();
  ASSERT_EQ(prompter.messages.size(), 1);
  EXPECT_EQ(prompter.messages[0], QStringLiteral("加入会议: 你已经在会议 ") + code + QStringLiteral(" 里。"));

  f.m_confWnd->EndConference(QString(), true);
  ASSERT_TRUE(qmtest::WaitFor([&] { return f.m_confWnd == nullptr; }));
  EXPECT_TRUE(f.isVisible());
  lines = Broadcasts();
  // Exactly two, start and stop, which also shows that the refused join sent nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(("#QMCONF|stop|" + code + "|工作站|").toStdString()), std::string::npos);
}

TEST_F(MainFrameConferenceTest, StartNoticesTakeTheMembersAddressAndAFailedJoinLeavesNothing) {
  CMainFrame& f = Frame();
  ConfNoticeCenter& center = f.m_conference.Center();
  center.HandleConferenceTag(QStringLiteral("aa00000009"), QStringLiteral("#QMCONF|start|5555|Bob|10.9.9.9"));
  ASSERT_NE(center.Notices().Find("5555"), nullptr);
  EXPECT_EQ(center.Notices().Find("5555")->hostIp, QStringLiteral("127.0.0.1"));
  EXPECT_TRUE(f.LogText().contains(QStringLiteral("【会议】收到 笔记本 的会议通知（会议号 5555）")));
  EXPECT_EQ(center.Notices().Find("5555")->hostName, QStringLiteral("笔记本"));
  // The notice reaches the notification area's balloon, named from the member list.
  ASSERT_FALSE(TrayArea().balloons.empty());
  EXPECT_EQ(TrayArea().balloons.back().first, QStringLiteral("局域网会议 5555"));
  EXPECT_EQ(TrayArea().balloons.back().second,
            QStringLiteral("笔记本 发起了一场内部会议。在左侧「内部会议」填 5555，点「加入会议」即可。"));
  EXPECT_FALSE(f.LogText().contains(QStringLiteral("局域网会议 5555")));
  // Own lines and lines of unknown nodes are not taken.
  center.HandleConferenceTag(f.m_nodeAddress, QStringLiteral("#QMCONF|start|6666|Me|10.147.20.5"));
  center.HandleConferenceTag(QStringLiteral("ffffffffff"), QStringLiteral("#QMCONF|start|7777|X|10.0.0.1"));
  EXPECT_EQ(center.Notices().Size(), 1u);

  // Nothing listens at the host: the window's own message, no join line, no window.
  f.m_confCodeEdit.setText(QStringLiteral("5555"));
  f.m_joinConfButton.click();
  EXPECT_EQ(f.m_confWnd, nullptr);
  ASSERT_EQ(prompter.messages.size(), 1);
  // Only the title is compared, because the rest is the conference window's own wording.
  EXPECT_TRUE(prompter.messages[0].startsWith(QStringLiteral("加入会议: ")));
  // The join line goes out only after the host has accepted, so a failed attempt leaves no
  // broadcast.
  EXPECT_TRUE(Broadcasts().empty());
  EXPECT_TRUE(f.isVisible());
}

TEST_F(MainFrameConferenceTest, OnlyMembersOfTheAnnouncedNetworkReachTheHost) {
  // The conference starts in the first network; the second one is joined too, with a member of its own.
  const std::string doc = R"({"displayName":"工作站","networks":[
    {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
      {"name":"同事","address":"aa00000009","ip":"127.0.0.2","platform":"linux","online":true,"rtt":1}]},
    {"id":"77e0aa0000000002","name":"家里","status":"online","ip":"10.50.0.5","members":[
      {"name":"邻居","address":"bb00000003","ip":"127.0.0.3","platform":"linux","online":true,"rtt":1}]}]})";
  CMainFrame& f = Frame(doc, false);
  ASSERT_EQ(f.CurrentNetworkId(), QStringLiteral("5a1c00e2b4d6f801"));
  for (auto& t : f.m_tiles)
    if (CommandIdOf(&t) == mainwnd::kIdStartConference) t.click();
  ASSERT_NE(f.m_confWnd, nullptr);
  const std::string code = f.m_confWnd->Code().toStdString();
  const uint16_t port = f.m_confWnd->Host().BoundPort();
  struct Case {
    const char* source;
    bool admitted;
  } cases[] = {{"127.0.0.3", false}, {"127.0.0.4", false}, {"127.0.0.2", true}};
  for (const Case& c : cases) {
    qmtest::RawMember r;
    // Even a refused source can connect: the host decides after accepting, so the difference shows
    // only in what follows.
    ASSERT_TRUE(r.ConnectFrom(port, c.source)) << c.source;
    r.SendText("QMCF2 " + code + "\n");
    ASSERT_TRUE(qmtest::WaitFor([&] {
      // A socket polls readable both when data arrives and when the peer closes, so one wait
      // serves the admitted and the refused cases.
      pollfd p{r.sock, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }));
    if (c.admitted)
      EXPECT_EQ(r.ReadLine().substr(0, 2), "OK") << c.source;
    else
      EXPECT_TRUE(r.ClosedWithoutByte()) << c.source;
  }
  f.m_confWnd->EndConference(QString(), true);
  ASSERT_TRUE(qmtest::WaitFor([&] { return f.m_confWnd == nullptr; }));
}

}  // namespace
