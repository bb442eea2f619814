// The main window's creation with each backend mode, the status loop against a table of status documents, the
// in-place member list, and the pipe watch with its loss and recovery lines.
#include <QRegularExpression>
#include <QTest>
#include <vector>

#include "console/mainwnd/main_frame.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "services/nas/nas_server.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// Matches the stamp the window puts before its own lines, such as "[12:00:01] " with the blank
// after it. The anchor keeps it from matching a stamp further along the line.
const QRegularExpression kTimePrefix(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));

// Each log line ends in CR LF, so the split leaves an empty piece at the end, which is dropped; an
// empty log gives an empty list. Only one piece goes, so stray blank lines would still show up in
// a count.
QStringList LogLines(const CMainFrame& f) {
  QStringList lines = f.LogText().split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

QString WithoutTime(QString line) { return line.remove(kTimePrefix); }

// The six cells in column order: name, address, IP, connection, round trip and traffic.
std::vector<QString> Row(const CMainFrame& f, int row) {
  std::vector<QString> cells;
  for (int c = 0; c < 6; ++c) cells.push_back(f.m_memberList.GetItemText(row, c));
  return cells;
}

}  // namespace

class MainFrameTest : public MainFrameFixture {};

TEST_F(MainFrameTest, ServiceAnsweringHelloGivesServiceModeAndTheFirstLogLine) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  EXPECT_TRUE(f.m_backend->IsServiceMode());
  EXPECT_TRUE(f.m_backendReady);
  EXPECT_EQ(f.m_nodeAddress, U("0a1b2c3d4e"));
  QStringList lines = LogLines(f);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(kTimePrefix.match(lines[0]).hasMatch()) << lines[0].toStdString();
  EXPECT_EQ(WithoutTime(lines[0]), U("已连接后台服务（开机自启，关闭窗口也保持在线）"));
  // The creation refreshed the status once; the desktop server listens on loopback.
  EXPECT_EQ(RequestsOf("status"), 1u);
  EXPECT_TRUE(f.m_deskServer.IsRunning());
  EXPECT_EQ(f.windowTitle(), U("Quelmora"));
}

TEST_F(MainFrameTest, WithoutServiceAndWithAFailingLocalEngineTheModeIsNone) {
  struct Case {
    const char* name;
    ServiceAction hello;
  } cases[] = {
      {"silent service", ServiceAction::Silence()},
      {"service refuses", ServiceAction::Reply(R"({"ok":false})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script("hello", c.hello);
    // With the service silent or refusing, the window turns to the engine in its own process. That
    // has to fail too for the mode to be none, so the folder is broken before the frame is made.
    BreakLocalEngine();
    CMainFrame& f = MakeFrame();
    EXPECT_FALSE(f.m_backend->HasBackend());
    EXPECT_FALSE(f.m_backendReady);
    QStringList lines = LogLines(f);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(WithoutTime(lines[0]), U("[错误] 引擎初始化失败：引擎初始化失败"));
    // The window, its timer and the desktop server work; the status refresh asks nothing.
    f.OnTimer(mainwnd::kStatusTimerId);
    EXPECT_EQ(RequestsOf("status"), 0u);
    EXPECT_EQ(f.m_networkList.GetCount(), 0);
    EXPECT_EQ(f.m_memberList.GetItemCount(), 0);
    EXPECT_TRUE(f.CurrentNetworkId().isEmpty());
    EXPECT_TRUE(f.LocalVirtualIp().isEmpty());
    EXPECT_TRUE(f.m_deskServer.IsRunning());
    frame_.reset();
  }
}

TEST_F(MainFrameTest, StatusDocumentsGiveTheNetworkEntriesAndMemberRows) {
  // Each member tests one rule. The first is offline, so its rtt of 12 is not shown. The second is
  // online with connected false. The third goes over the relay with an rtt of 0, which is a value
  // and not a gap. The fourth has no connected key, which counts as connected. The fifth has no
  // name and an rtt of -1, the sixth an empty name and no ip or rtt at all.
  const std::string doc = R"({"displayName":"工作站","networks":[
    {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
      {"name":"笔记本","address":"aa00000001","ip":"10.147.20.6","platform":"windows","online":false,
       "rtt":12,"txBytes":0,"rxBytes":0},
      {"name":"手机","address":"aa00000002","ip":"10.147.20.7","platform":"android","online":true,
       "connected":false,"rtt":30},
      {"name":"服务器","address":"aa00000003","ip":"10.147.20.8","online":true,"connected":true,"relay":true,
       "rtt":0,"txBytes":2048,"rxBytes":1536},
      {"name":"台式机","address":"aa00000004","ip":"10.147.20.9","online":true,"relay":false,"rtt":15,
       "txBytes":1048577,"rxBytes":5},
      {"address":"aa00000005","ip":"","online":true,"rtt":-1},
      {"name":"","address":"aa00000006","online":true,"connected":true}
    ]},
    {"id":"5a1c00e2b4d6f802","name":"家庭网","status":"pending","ip":"","members":[]}
  ]})";
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc)));
  CMainFrame& f = MakeFrame();

  // An entry is one string of name, status, IP and device name joined by this unit separator
  // character. The pending network has no IP, so two separators stand side by side.
  const QChar sep(0x1F);
  ASSERT_EQ(f.m_networkList.GetCount(), 2);
  EXPECT_EQ(f.m_networkList.GetText(0),
            U("办公网") + sep + U("authorized") + sep + U("10.147.20.5") + sep + U("工作站"));
  EXPECT_EQ(f.m_networkList.GetText(1), U("家庭网") + sep + U("pending") + sep + sep + U("工作站"));
  EXPECT_EQ(f.m_selectedNetwork, 0);
  EXPECT_EQ(f.m_deviceName, U("工作站"));
  EXPECT_EQ(f.m_nameEdit.text(), U("工作站"));
  EXPECT_EQ(f.CurrentNetworkId(), U("5a1c00e2b4d6f801"));
  EXPECT_EQ(f.LocalVirtualIp(), U("10.147.20.5"));

  // Traffic goes in steps of 1024: 2048 gives 2.0 KB, 1536 gives 1.5 KB and 1048577, just over
  // 1024 * 1024, gives 1.0 MB; the counts below 1024 are shown as plain bytes. A dash stands for a
  // round trip that is missing, negative or of a member not connected.
  const std::vector<std::vector<const char*>> expected = {
      {"笔记本", "aa00000001", "10.147.20.6", "离线", "—", "↑0 B  ↓0 B"},
      {"手机", "aa00000002", "10.147.20.7", "在线", "—", "↑0 B  ↓0 B"},
      {"服务器", "aa00000003", "10.147.20.8", "中继", "0 ms", "↑2.0 KB  ↓1.5 KB"},
      {"台式机", "aa00000004", "10.147.20.9", "直连", "15 ms", "↑1.0 MB  ↓5 B"},
      {"未命名设备", "aa00000005", "", "直连", "—", "↑0 B  ↓0 B"},
      {"未命名设备", "aa00000006", "", "直连", "—", "↑0 B  ↓0 B"},
  };
  ASSERT_EQ(f.m_memberList.GetItemCount(), static_cast<int>(expected.size()));
  for (size_t r = 0; r < expected.size(); ++r) {
    SCOPED_TRACE(r);
    auto cells = Row(f, static_cast<int>(r));
    for (int c = 0; c < 6; ++c) EXPECT_EQ(cells[c], U(expected[r][c])) << "column " << c;
  }
  // Members without an IP are not entered, which leaves four of the six; the third and fourth
  // count although they name no platform. The size is checked before the lookups, since operator[]
  // adds a missing key.
  EXPECT_EQ(f.m_platformByIp.size(), 4u);
  EXPECT_EQ(f.m_platformByIp[U("10.147.20.7")], U("android"));
  EXPECT_EQ(f.m_addressByIp[U("10.147.20.8")], U("aa00000003"));

  // The second network has no members: its selection empties the member list.
  f.m_networkList.SetCurSel(1);
  emit f.m_networkList.selectionChanged(1);
  EXPECT_EQ(f.m_selectedNetwork, 1);
  EXPECT_EQ(f.CurrentNetworkId(), U("5a1c00e2b4d6f802"));
  EXPECT_EQ(f.m_memberList.GetItemCount(), 0);
  EXPECT_TRUE(f.m_platformByIp.empty());
}

TEST_F(MainFrameTest, MemberRowsAreKeptInPlaceByAddress) {
  auto network = [](const std::string& members) {
    return R"({"displayName":"本机","networks":[{"id":"5a1c00e2b4d6f801","name":"n","status":"authorized",)"
           R"("ip":"10.0.0.1","members":[)" +
           members + "]}]}";
  };
  const std::string a = R"({"name":"A","address":"aa00000001","ip":"10.0.0.2","online":true,"rtt":5})";
  const std::string b = R"({"name":"B","address":"aa00000002","ip":"10.0.0.3","online":false})";
  const std::string b2 = R"({"name":"B","address":"aa00000002","ip":"10.0.0.3","online":true,"rtt":9})";
  const std::string c = R"({"name":"C","address":"aa00000003","ip":"10.0.0.4","online":true,"rtt":7})";
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(network(a + "," + b))));
  CMainFrame& f = MakeFrame();
  ASSERT_EQ(f.m_memberList.GetItemCount(), 2);
  f.m_memberList.SetSelectedItem(1);  // B
  const auto before = f.Counters();

  // The same text again touches nothing.
  f.RefreshStatus();
  // An unchanged reply is recognised by its text, so it costs no list work and no repaint.
  EXPECT_EQ(f.Counters().listRebuilds, before.listRebuilds);
  EXPECT_EQ(f.Counters().memberListChanges, before.memberListChanges);
  EXPECT_EQ(f.Counters().invalidations, before.invalidations);
  EXPECT_EQ(f.m_memberList.GetSelectedItem(), 1);

  // A new document that changes nothing in the rows rebuilds the network list but leaves the member list alone.
  fake_.Script("status", ServiceAction::Reply(StatusReply(network(a + "," + b) + " ")));
  // The blank added at the end makes the text differ while the parsed content is the same. The
  // refresh gets past the text comparison and has to find by the rows themselves that nothing
  // changed.
  f.RefreshStatus();
  EXPECT_EQ(f.Counters().listRebuilds, before.listRebuilds + 1);
  EXPECT_EQ(f.Counters().memberListChanges, before.memberListChanges);

  // B changes, C joins at the end, A leaves: B keeps its selection, C is appended.
  fake_.Script("status", ServiceAction::Reply(StatusReply(network(b2 + "," + c))));
  f.RefreshStatus();
  ASSERT_EQ(f.m_memberList.GetItemCount(), 2);
  // B was row 1 and is now row 0, since A is gone. The selection is tied to the address and not to
  // the row number, so it moved along with B.
  EXPECT_EQ(f.m_memberList.GetItemText(0, 1), U("aa00000002"));
  EXPECT_EQ(f.m_memberList.GetItemText(0, 3), U("直连"));
  EXPECT_EQ(f.m_memberList.GetItemText(0, 4), U("9 ms"));
  EXPECT_EQ(f.m_memberList.GetItemText(1, 1), U("aa00000003"));
  EXPECT_EQ(f.SelectedMemberAddress(), U("aa00000002"));
  EXPECT_EQ(f.SelectedMemberName(), U("B"));
  EXPECT_EQ(f.SelectedMemberIp(), U("10.0.0.3"));

  // An unparsable text replaces the cache and leaves the lists as they are.
  fake_.Script("status", ServiceAction::Reply(StatusReply("{not json")));
  f.RefreshStatus();
  EXPECT_EQ(f.m_statusJson, U("{not json"));
  EXPECT_EQ(f.m_memberList.GetItemCount(), 2);
  EXPECT_EQ(f.m_networkList.GetCount(), 1);
  // The current id follows the cached document and not the entry still on show, so it is empty
  // while the text is broken.
  EXPECT_TRUE(f.CurrentNetworkId().isEmpty());

  // No networks: the network list is empty, nothing is selected and the member list is emptied.
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  f.RefreshStatus();
  EXPECT_EQ(f.m_networkList.GetCount(), 0);
  EXPECT_EQ(f.m_selectedNetwork, -1);
  EXPECT_EQ(f.m_memberList.GetItemCount(), 0);
}

TEST_F(MainFrameTest, SelectionBeyondTheNewListFallsBackToTheFirstNetwork) {
  const std::string three =
      R"({"networks":[{"id":"1111111111111111","ip":"10.1.0.1"},{"id":"2222222222222222","ip":"10.2.0.1"},)"
      R"({"id":"3333333333333333","ip":"10.3.0.1"}]})";
  const std::string two = R"({"networks":[{"id":"1111111111111111","ip":"10.1.0.1"},)"
                          R"({"id":"2222222222222222","ip":"10.2.0.1"}]})";
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(three)));
  CMainFrame& f = MakeFrame();
  f.m_networkList.SetCurSel(2);
  emit f.m_networkList.selectionChanged(2);
  EXPECT_EQ(f.CurrentNetworkId(), U("3333333333333333"));
  fake_.Script("status", ServiceAction::Reply(StatusReply(two)));
  f.RefreshStatus();
  // Index 2 does not exist in a list of two. The selection goes back to 0 and not to the last
  // entry, 1.
  EXPECT_EQ(f.m_selectedNetwork, 0);
  EXPECT_EQ(f.CurrentNetworkId(), U("1111111111111111"));

  // Without a selected network the own IP is the first network's, the current network none.
  f.m_selectedNetwork = -1;
  EXPECT_EQ(f.LocalVirtualIp(), U("10.1.0.1"));
  EXPECT_TRUE(f.CurrentNetworkId().isEmpty());
}

TEST_F(MainFrameTest, LostPipeIsReportedOnceAndHelloIsRetriedEveryFifthTick) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  CMainFrame& f = MakeFrame();
  const QString lossLine = U("[错误] 后台服务已停止，隧道中断。正在每 5 秒尝试重连；仍不通可右键托盘「重启后台服务」。");
  const QString recoveryLine = U("后台服务已恢复，隧道重新接管");
  auto countOf = [&](const QString& text) {
    int n = 0;
    for (const QString& line : LogLines(f)) n += WithoutTime(line) == text;
    return n;
  };

  // Status and log requests now fail; hello still answers.
  fake_.Script("status", ServiceAction::CloseEarly());
  // Hello is still answered while these two fail, so the loss and the retry can be watched apart.
  fake_.Script("logs", ServiceAction::CloseEarly());
  const size_t hellos = RequestsOf("hello");
  // The first of these ticks writes the loss line and starts the count. Ticks 1 to 4 send no
  // hello; the retry comes with tick 5. The line must not be written again on each failing tick.
  for (int tick = 1; tick <= 4; ++tick) {
    f.OnTimer(mainwnd::kStatusTimerId);
    EXPECT_TRUE(f.m_backend->IsPipeLost());
    EXPECT_EQ(countOf(lossLine), 1) << "tick " << tick;
    EXPECT_EQ(RequestsOf("hello"), hellos) << "tick " << tick;
  }
  // The fifth tick counted from the one that wrote the line asks hello, which answers: the recovery line.
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(RequestsOf("hello"), hellos + 1);
  // Status still fails at this point: the hello answer alone brings the recovery line and resets
  // the watch.
  EXPECT_EQ(countOf(recoveryLine), 1);
  EXPECT_FALSE(f.m_pipeLossReported);
  EXPECT_EQ(f.m_helloRetryTicks, 0);

  // The service really comes back: no further loss line, no further hello.
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  fake_.Script("logs", ServiceAction::Reply(LogsReply("[]", 0)));
  // Six ticks are one more than the retry interval, so a count left running would show up as
  // another hello.
  for (int tick = 0; tick < 6; ++tick) f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(countOf(lossLine), 1);
  EXPECT_EQ(RequestsOf("hello"), hellos + 1);
  EXPECT_FALSE(f.m_backend->IsPipeLost());
}

TEST_F(MainFrameTest, ServiceWithoutSocketLosesThePipeAndTheStatusRequestAloneRecoversSilently) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  fake_.Stop();
  // This tick reports the loss and the next one is the second of the five, so no hello is due yet
  // when the service returns. The recovery can only come from the status request.
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_TRUE(f.m_pipeLossReported);
  f.OnTimer(mainwnd::kStatusTimerId);
  std::string error;
  ASSERT_TRUE(fake_.Start(socket_, error)) << error;
  ServiceAnswersHello();
  // The status request of the tick finds the pipe first: no recovery line, the watch is reset.
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_FALSE(f.m_pipeLossReported);
  EXPECT_EQ(f.m_helloRetryTicks, 0);
  EXPECT_FALSE(f.LogText().contains(U("后台服务已恢复")));
}

TEST_F(MainFrameTest, ServiceLogBatchesPassTheFilterWithoutATimePrefix) {
  ServiceAnswersHello();
  // The batch is a JSON array carried as text. Its second and third lines, an ordinary heartbeat
  // and a handshake warning, are held back by the filter; the join line and the error pass.
  const std::string lines =
      R"([{"text":"[12:00:01] [信息] 加入网络 5a1c00e2b4d6f801 成功"},{"text":"[12:00:02] [信息] 心跳正常"},)"
      R"({"text":"[12:00:03] [警告] 握手超时"},{"text":"[12:00:04] [错误] TUN 读取失败"}])";
  fake_.Script("logs", {ServiceAction::Reply(LogsReply(lines, 4)), ServiceAction::Reply(LogsReply("[]", 4))});
  CMainFrame& f = MakeFrame();
  const QString first = f.LogText();
  f.OnTimer(mainwnd::kStatusTimerId);
  // The lines keep the stamps they came with; a second one from the window would break this exact
  // comparison.
  EXPECT_EQ(f.LogText(), first + U("[12:00:01] [信息] 加入网络 5a1c00e2b4d6f801 成功\r\n"
                                   "[12:00:04] [错误] TUN 读取失败\r\n"));
  // The cursor moved to the reply's seq; the next batch is empty and changes nothing.
  const QString after = f.LogText();
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(f.LogText(), after);
  // back() is the log request because it is the last one a tick sends. Its since value is the seq
  // 4 of the previous reply, so the same lines are not fetched twice.
  EXPECT_NE(fake_.Requests().back().body.find("\"since\":4"), std::string::npos);
}

TEST_F(MainFrameTest, TheUpdateCheckRunsOnTheEighthTickOnly) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  for (int tick = 1; tick <= 7; ++tick) {
    f.OnTimer(mainwnd::kStatusTimerId);
    EXPECT_FALSE(f.m_updateCheckRunning) << tick;
  }
  EXPECT_TRUE(f.m_upgradeReported);
  f.OnTimer(mainwnd::kStatusTimerId);
  // The check works in the background, and its end is delivered through the event loop, which the
  // wait below keeps turning.
  EXPECT_TRUE(f.m_updateCheckRunning);
  // Its result comes back through the handle and ends the check.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.m_updateCheckRunning; }, 10000));
  // Ten more ticks go past the sixteenth, so a check on every eighth tick would be under way again
  // here. The total is 7 + 1 + 10 = 18.
  for (int tick = 0; tick < 10; ++tick) f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_FALSE(f.m_updateCheckRunning);
  EXPECT_EQ(f.m_tickCount, 18);
}

TEST_F(MainFrameTest, EngineLogLinesArriveThroughTheHandleAndEndInARefresh) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  const size_t statusBefore = RequestsOf("status");
  PostEngineLogLine(3, "TUN 写入失败", reinterpret_cast<void*>(f.Handle()));
  PostEngineLogLine(1, "TUN 已启动", reinterpret_cast<void*>(f.Handle()));
  PostEngineLogLine(2, "与 aa00000001 的握手超时", reinterpret_cast<void*>(f.Handle()));
  PostEngineLogLine(0, "加入网络请求已发出", reinterpret_cast<void*>(f.Handle()));
  QCoreApplication::processEvents();
  QStringList lines = LogLines(f);
  // Three lines: the one from the creation plus two of the four posted. The start notice and the
  // handshake timeout are filtered out, yet they cause a status refresh like the others, which
  // gives the four extra requests below.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(WithoutTime(lines[1]), U("[错误] TUN 写入失败"));
  EXPECT_EQ(WithoutTime(lines[2]), U("[调试] 加入网络请求已发出"));
  EXPECT_EQ(RequestsOf("status"), statusBefore + 4);
}

TEST_F(MainFrameTest, RendersTheWindowToAPicture) {
  const std::string doc = R"({"displayName":"工作站","networks":[
    {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
      {"name":"笔记本","address":"aa00000001","ip":"10.147.20.6","platform":"windows","online":true,"rtt":3,
       "txBytes":40960,"rxBytes":81920},
      {"name":"手机","address":"aa00000002","ip":"10.147.20.7","platform":"android","online":false}]}]})";
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc)));
  CMainFrame& f = MakeFrame();
  // The window must be shown for the isVisible checks further down, since a child of a hidden
  // window does not count as visible. The attribute allows that without putting anything on a
  // screen.
  f.setAttribute(Qt::WA_DontShowOnScreen);
  f.show();
  QCoreApplication::processEvents();
  for (int page : {mainwnd::kPageDesktop, mainwnd::kPageNetwork, mainwnd::kPageSettings}) {
    f.ShowPage(page);
    QImage picture = f.grab().toImage();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), 1200);
    const char* out = getenv("QM_MAINWND_SHOT_DIR");
    if (out) picture.save(QString::fromUtf8(out) + QString::asprintf("/mainwnd-page%d.png", page));
    // The background is the dark theme's window colour below the header.
    EXPECT_EQ(picture.pixelColor(5, 200), ToQColor(ThemeWindowBg()));
  }
  // Only the page's own controls are shown.
  f.ShowPage(mainwnd::kPageNetwork);
  EXPECT_TRUE(f.m_pingButton.isVisible());
  EXPECT_FALSE(f.m_tiles[0].isVisible());
  EXPECT_FALSE(f.m_rdpFullscreenButton.isVisible());
  EXPECT_TRUE(f.m_navButtons[1].IsActive());
  EXPECT_FALSE(f.m_navButtons[0].IsActive());
}

TEST_F(MainFrameTest, RunningNasMarksTheOwnRowAndStopsWithTheWindow) {
  // ownIp is the network's own address and extra adds fields to the second member, which also
  // makes the text differ from the one before.
  auto doc = [](const char* ownIp, const char* extra) {
    return std::string(R"({"networks":[{"id":"5a1c00e2b4d6f801","name":"n","status":"authorized","ip":")") + ownIp +
           R"(","members":[{"name":"本机","address":"aa00000001","ip":"10.0.0.1","online":true},)"
           R"({"name":"别人","address":"aa00000002","ip":"10.0.0.2","online":true)" +
           extra + "}]}]}";
  };
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc("10.0.0.1", ""))));
  CMainFrame& f = MakeFrame();
  ASSERT_EQ(f.m_memberList.GetItemText(0, 0), U("本机"));

  qm::NasConfig config;
  config.root = (dir_.path / "nas").string();
  config.name = "Quelmora NAS";
  // Port 0 lets the system pick a free one.
  config.port = 0;
  config.bindAddress = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(qm::StartNas(config, error)) << error;
  // The server's start line arrives through the engine log sink and passes the filter.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.LogText().contains(U("NAS：已启动")); }, 5000)) << f.LogText().toStdString();
  // One engine in the process, one sink: the line is there once, also after every posted line was handled.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(f.LogText().count(U("NAS：已启动")), 1) << f.LogText().toStdString();

  // The rtt makes the text new. With the same text the refresh would stop early and the NAS mark
  // would not be put on the row.
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc("10.0.0.1", R"(,"rtt":3)"))));
  f.RefreshStatus();
  EXPECT_EQ(f.m_memberList.GetItemText(0, 0), U("本机 · NAS"));
  EXPECT_EQ(f.m_memberList.GetItemText(1, 0), U("别人"));

  // Without an own virtual IP the selected row's IP is taken as the own one.
  f.m_memberList.SetSelectedItem(1);
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc("", ""))));
  f.RefreshStatus();
  EXPECT_EQ(f.m_memberList.GetItemText(0, 0), U("本机"));
  EXPECT_EQ(f.m_memberList.GetItemText(1, 0), U("别人 · NAS"));

  // The teardown stops the server; nas.json is not the window's to change.
  frame_.reset();
  // The test started this server directly and not through the window, yet the window's teardown
  // stops it, since the process has one NAS.
  EXPECT_FALSE(qm::IsNasRunning());
}
