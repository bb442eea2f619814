// The main window's remote-desktop commands against a real desktop server on loopback (synthetic screen): viewing
// a selected member in place of the member list and its closing, the "--desk=" snapshot and error file, the
// system client's launch and the recorded shutdown request.
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>

#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_event_wait.h"
#include "tests/support/desk/desk_loopback_server.h"
#include "tests/support/desk/desk_silent_listener.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/desk_test_doubles.h"
#include "tests/support/gui/image_probe.h"
#include "tests/support/gui/side_window_fakes.h"

namespace {

using mainwndtest::U;

using qmtest::Until;

class DeskMainFrameTest : public mainwndtest::MainFrameFixture {
 protected:
  std::shared_ptr<qmtest::DeskScene> scene = std::make_shared<qmtest::DeskScene>();
  std::shared_ptr<qmtest::InjectionLog> log = std::make_shared<qmtest::InjectionLog>();
  std::unique_ptr<qm::DeskServer> member;  // the member's desktop server
  RecordingPrompter prompter;
  std::string code;

  void SetUp() override {
    MainFrameFixture::SetUp();
    code = qm::LoadDeskCode();
    scene->Fill(1280, 720, 0x0030A050u);
    qm::DeskServerSettings s = qmtest::LoopbackDeskSettings(scene, log);
    member = std::make_unique<qm::DeskServer>(std::move(s));
    member->Start();
    ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return member->BoundPort() != 0; }));
  }
  void TearDown() override {
    frame_.reset();
    member->Stop();
    EXPECT_TRUE(member->WaitForSessions(5000));
    MainFrameFixture::TearDown();
  }
  CMainFrame& Frame() {
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    frame_->setAttribute(Qt::WA_DontShowOnScreen);
    frame_->show();
    qm::DeskViewerSettings vs;
    vs.port = member->BoundPort();
    frame_->m_deskView.SetLinkSettings(vs);
    return *frame_;
  }
  static void SelectMember(CMainFrame& f, const QString& name, const QString& ip) {
    int row = f.m_memberList.InsertItem(f.m_memberList.GetItemCount(), name);
    f.m_memberList.SetItemText(row, 1, QStringLiteral("0a1b2c3d4e"));
    f.m_memberList.SetItemText(row, 2, ip);
    f.m_memberList.SetSelectedItem(row);
  }
  static QString Log(CMainFrame& f) { return f.m_logEdit.toPlainText(); }
};

TEST_F(DeskMainFrameTest, ViewDesktopTakesThePlaceOfTheMemberListUntilItCloses) {
  CMainFrame& f = Frame();
  // Nothing selected: the information box, no dialog.
  int asked = 0;
  QString label;
  QString answer = QString::fromStdString(code);
  f.m_askDeskCode = [&](QWidget*, const QString& l, QString& c) {
    ++asked;
    label = l;
    c = answer;
    return true;
  };
  f.OnViewDesktop();
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].text, U("请先在上面的列表里选一台计算机。"));
  EXPECT_EQ(prompter.boxes[0].caption, U("查看桌面"));
  EXPECT_EQ(asked, 0);

  // A member without a name is shown by its address; a code of blanks connects nothing.
  SelectMember(f, QString(), QStringLiteral("127.0.0.1"));
  answer = QStringLiteral("   ");
  f.OnViewDesktop();
  EXPECT_EQ(label, U("127.0.0.1（127.0.0.1）"));
  EXPECT_FALSE(f.m_deskViewShown);

  answer = QString::fromStdString(code);
  f.OnViewDesktop();
  ASSERT_TRUE(f.m_deskViewShown);
  EXPECT_TRUE(f.m_memberList.isHidden());
  EXPECT_TRUE(f.m_refreshButton.isHidden());
  EXPECT_TRUE(f.m_deskView.isVisible());
  EXPECT_EQ(f.m_deskView.peerName(), U("127.0.0.1 · 127.0.0.1"));
  ASSERT_TRUE(Until(5000, [&] { return f.m_deskView.hasPicture(); }));
  EXPECT_TRUE(Log(f).contains(U("已打开查看桌面：127.0.0.1（127.0.0.1）")));
  EXPECT_FALSE(Log(f).contains(QString::fromStdString(code)));  // the code is never logged

  // The viewer's close button gives the member list back, with one log line.
  QTest::mouseClick(&f.m_deskView, Qt::LeftButton, {}, f.m_deskView.closeRect().ToQRect().center());
  ASSERT_TRUE(Until(2000, [&] { return !f.m_deskViewShown; }));
  EXPECT_FALSE(f.m_memberList.isHidden());
  EXPECT_FALSE(f.m_deskView.isVisible());
  EXPECT_EQ(Log(f).count(U("查看桌面已关闭")), 1);

  // A refused code: logged and shown, the member list stays.
  answer = QStringLiteral("000001");
  prompter.boxes.clear();
  f.OnViewDesktop();
  ASSERT_TRUE(Until(8000, [&] { return !f.m_deskViewShown; }));
  EXPECT_FALSE(f.m_memberList.isHidden());
  EXPECT_TRUE(Log(f).contains(U("[错误] 查看桌面失败：授权码不正确，或对端取消了授权")));
  EXPECT_EQ(Log(f).count(U("查看桌面已关闭")), 1);
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].icon, SideBoxIcon::Warning);
}

// A member that never answers (its SYNs dropped): the main window is back at once and goes on handling events,
// the viewer says it is connecting, and Escape gives the member list back within moments.
TEST_F(DeskMainFrameTest, ViewingAMemberThatDoesNotAnswerLeavesTheWindowResponsive) {
  qmtest::DeskSilentListener silent;
  ASSERT_TRUE(silent.Ready());
  CMainFrame& f = Frame();
  qm::DeskViewerSettings vs;
  vs.port = silent.port;  // the default connect time of 21 s
  f.m_deskView.SetLinkSettings(vs);
  f.m_askDeskCode = [&](QWidget*, const QString&, QString& c) {
    c = QString::fromStdString(code);
    return true;
  };
  SelectMember(f, U("小王"), QStringLiteral("127.0.0.1"));
  QElapsedTimer t;
  t.start();
  f.OnViewDesktop();
  EXPECT_LT(t.elapsed(), 500) << "the connect does not hold the window's thread";
  ASSERT_TRUE(f.m_deskViewShown);
  EXPECT_TRUE(f.m_deskView.connecting());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QTest::qWait(1500);
  ticker.stop();
  EXPECT_GE(ticks, 40) << "events are handled while connecting";
  EXPECT_TRUE(f.m_deskView.connecting());
  QDir().mkpath(QDir::currentPath() + "/shots");
  f.SaveDeskSnapshot(QDir::currentPath() + "/shots/main-window-desk-connecting.png");
  t.restart();
  f.m_deskView.setFocus();
  QTest::keyClick(&f.m_deskView, Qt::Key_Escape);
  ASSERT_TRUE(Until(1000, [&] { return !f.m_deskViewShown; }));
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_FALSE(f.m_memberList.isHidden());
  EXPECT_EQ(Log(f).count(U("查看桌面已关闭")), 1);
  EXPECT_FALSE(Log(f).contains(U("[错误] 查看桌面失败")));
  EXPECT_TRUE(prompter.boxes.empty()) << "a cancel is no error";
}

// Many addresses guessing at the console's own server: at the third lock it makes a new code, shows it and says so
// once in the run log, never with the code in it.
TEST_F(DeskMainFrameTest, ANewCodeAfterRepeatedGuessingIsShownAndLoggedOnce) {
  std::atomic<uint64_t> clock{1000000};
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter;
  options.deskServer.allowLoopback = true;
  options.deskServer.denyDelayMs = 10;
  options.deskServer.clock = [&clock] { return clock.load(); };
  options.deskServer.makeFrameSource = [this] { return std::make_unique<qmtest::SyntheticFrameSource>(scene); };
  options.deskServer.makeInjector = [this] { return std::make_unique<qmtest::RecordingInjector>(log); };
  frame_ = std::make_unique<CMainFrame>(options);
  ASSERT_EQ(frame_->Create(), 0);
  CMainFrame& f = *frame_;
  ASSERT_TRUE(Until(3000, [&] { return f.m_deskServer.BoundPort() != 0; }));
  const QString before = f.m_deskCode;
  ASSERT_EQ(before.toStdString(), qm::LoadDeskCode());
  const std::string wrong = before == QStringLiteral("000001") ? "000002" : "000001";
  int fresh = 0;
  for (int lock = 0; lock < qm::kDeskGlobalLocksPerCode; ++lock) {
    for (int i = 0; i < qm::kDeskGlobalFailureLimit; ++i, ++fresh) {
      qmtest::DeskTestClient v;
      ASSERT_TRUE(v.Connect(f.m_deskServer.BoundPort(), "127.20.0." + std::to_string(fresh + 1)));
      ASSERT_TRUE(v.SendText("QMDC2 " + wrong + "\n"));
      EXPECT_EQ(v.ReadAll(3000), "DENY\n");
    }
    clock = clock.load() + qm::kDeskGlobalLockMs;
  }
  const QString line = U("[警告] 多个地址反复输错桌面授权码，已自动换了新的授权码（正在查看的连接不受影响），新码见「远程操作」页");
  ASSERT_TRUE(Until(3000, [&] { return Log(f).contains(line); }));
  QTest::qWait(200);
  EXPECT_EQ(Log(f).count(line), 1);
  EXPECT_NE(f.m_deskCode, before);
  EXPECT_EQ(f.m_deskCode.toStdString(), qm::LoadDeskCode());
  EXPECT_FALSE(Log(f).contains(f.m_deskCode));
}

// The new-code command says what it does to the viewings under way, and does it: No keeps the code and the viewer,
// Yes makes a new code and ends the viewer that streams.
TEST_F(DeskMainFrameTest, TheNewCodeQuestionSaysThatOpenViewingsEnd) {
  CMainFrame& f = Frame();
  auto viewer = std::make_unique<qmtest::DeskTestClient>();
  ASSERT_TRUE(viewer->Connect(member->BoundPort()));  // the process's code is the frame's code
  ASSERT_TRUE(viewer->Hello(qm::kDeskMagicV2, f.m_deskCode.toStdString()));
  qmtest::DeskTestFrame frame;
  ASSERT_TRUE(viewer->ReadFrame(frame));
  const QString before = f.m_deskCode;
  prompter.answers = {SideBoxResult::No, SideBoxResult::Yes};
  f.OnRegenerateDeskCode();
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].text,
            U("重新生成后，旧的授权码立刻失效，已经打开你桌面的连接也会随之断开。\n\n确定重新生成吗？"));
  EXPECT_EQ(prompter.boxes[0].caption, U("桌面授权码"));
  EXPECT_EQ(f.m_deskCode, before);
  EXPECT_TRUE(viewer->ReadFrame(frame, 6000)) << "No changes nothing";
  f.OnRegenerateDeskCode();
  EXPECT_NE(f.m_deskCode, before);
  EXPECT_TRUE(Until(3000, [&] { return member->SessionCount() == 0; })) << "the viewing under the old code ended";
  EXPECT_EQ(Log(f).count(U("桌面授权码已重新生成，新码见「远程操作」页")), 1);
}

TEST_F(DeskMainFrameTest, DeskTestModeSavesTheSnapshotOrTheError) {
  CMainFrame& f = Frame();
  const QString base = QString::fromStdString((dir_.path / "desk-shot.png").string());
  f.RunDeskTestMode(QStringLiteral("127.0.0.1"), QString::fromStdString(code), base);
  ASSERT_TRUE(f.m_deskViewShown);
  ASSERT_TRUE(Until(5000, [&] { return f.m_deskTestTicks == 3; }));
  ASSERT_TRUE(Until(5000, [&] { return f.m_deskView.hasPicture(); }));
  for (int i = 0; i < 3; ++i) f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(f.m_deskTestTicks, 0);
  QImage shot(base);
  ASSERT_FALSE(shot.isNull()) << "no snapshot at the base path";
  shot.save(QString::fromStdString((dir_.path / "copy.png").string()));
  const Rect r = f.m_deskView.ImageRect();
  const QPoint inside = f.m_deskView.pos() + QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  EXPECT_TRUE(qmtest::ColorNear(shot, inside.x(), inside.y(), RGB(0x30, 0xA0, 0x50), 12));
  QDir().mkpath(QDir::currentPath() + "/shots");
  shot.save(QDir::currentPath() + "/shots/main-window-desk.png");
  // The snapshot's close ends the window although a tray icon exists: nothing is hidden to the tray.
  ASSERT_TRUE(f.m_trayAdded);
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.m_quitting);
  for (const auto& balloon : TrayArea().balloons) EXPECT_NE(balloon.first, U("Quelmora 已缩到托盘"));

  // A wrong code: the error file beside the base, holding the reason and never the code.
  frame_.reset();
  CMainFrame& g = Frame();
  const QString base2 = QString::fromStdString((dir_.path / "wrong").string());
  g.RunDeskTestMode(QStringLiteral("127.0.0.1"), QStringLiteral("000001"), base2);
  ASSERT_TRUE(Until(8000, [&] { return !g.m_deskViewShown; }));
  EXPECT_EQ(QString::fromStdString(qmtest::ReadText((dir_.path / "wrong-error.txt").string())),
            U("授权码不正确，或对端取消了授权"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "wrong"));
  QCoreApplication::processEvents();
  for (const auto& balloon : TrayArea().balloons) EXPECT_NE(balloon.first, U("Quelmora 已缩到托盘"));
}

// The system client's launch runs against an answering service, so its checks never depend on whether the local
// engine came up on this machine; without any backend the member is not asked and the box says why.
TEST_F(DeskMainFrameTest, RemoteDesktopAndShutdown) {
  ServiceAnswersHello();
  CMainFrame& f = Frame();
  ASSERT_TRUE(f.m_backend->HasBackend());
  std::vector<std::pair<std::string, bool>> started;
  long long result = 33;
  f.m_startRemoteDesktop = [&](const std::string& ip, bool full) {
    started.push_back({ip, full});
    return result;
  };
  f.OnRemoteDesktop();
  EXPECT_EQ(prompter.LastText(), U("请先在上面的列表里选一台计算机。"));
  EXPECT_TRUE(started.empty());
  SelectMember(f, U("小王"), QStringLiteral("10.26.0.7"));
  prompter.boxes.clear();
  f.m_rdpMaximize = false;
  f.OnRemoteDesktop();
  f.m_rdpMaximize = true;
  f.OnRemoteDesktop();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::pair<std::string, bool>{"10.26.0.7", false}));
  EXPECT_EQ(started[1], (std::pair<std::string, bool>{"10.26.0.7", true}));
  EXPECT_EQ(Log(f).count(U("已调起 xfreerdp 远程桌面：10.26.0.7")), 2);
  EXPECT_TRUE(prompter.boxes.empty());
  result = 2;
  f.OnRemoteDesktop();
  EXPECT_EQ(prompter.LastText(), U("调起 xfreerdp 远程桌面失败（返回码 2）。\n\n可以手动运行 xfreerdp 并连接 10.26.0.7。"));

  // Shutdown: No records nothing, Yes one line.
  prompter.answers = {SideBoxResult::No, SideBoxResult::Yes};
  f.OnRemoteShutdown();
  EXPECT_FALSE(Log(f).contains(U("远程关机指令")));
  f.OnRemoteShutdown();
  EXPECT_EQ(prompter.boxes.back().caption, U("远程关机（休眠）"));
  EXPECT_EQ(prompter.boxes.back().buttons, SideBoxButtons::YesNo);
  EXPECT_EQ(Log(f).count(U("[待实现] 远程关机指令 → 10.26.0.7（后台服务尚未开放电源接口）")), 1);
}

TEST_F(DeskMainFrameTest, RemoteDesktopWithoutABackendSaysTheEngineIsNotReady) {
  NoBackend();
  CMainFrame& f = Frame();
  ASSERT_FALSE(f.m_backend->HasBackend());
  int launches = 0;
  f.m_startRemoteDesktop = [&](const std::string&, bool) {
    ++launches;
    return 33LL;
  };
  SelectMember(f, U("小王"), QStringLiteral("10.26.0.7"));
  f.OnRemoteDesktop();
  EXPECT_EQ(prompter.LastText(), U("引擎还没就绪，稍后再试。"));
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(Log(f).contains(U("已调起 xfreerdp")));
}

}  // namespace
