// The main window's remote-desktop commands against a real desktop server on loopback (synthetic screen): viewing
// a selected member in place of the member list and its closing, the "--desk=" snapshot and error file, the
// system client's launch and the recorded shutdown request.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_event_wait.h"
#include "tests/support/desk/desk_loopback_server.h"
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
  EXPECT_TRUE(Log(f).contains(U("已打开查看桌面：127.0.0.1（127.0.0.1）")));
  EXPECT_FALSE(Log(f).contains(QString::fromStdString(code)));  // the code is never logged
  ASSERT_TRUE(Until(5000, [&] { return f.m_deskView.hasPicture(); }));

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
  EXPECT_FALSE(f.m_deskViewShown);
  EXPECT_TRUE(Log(f).contains(U("[错误] 查看桌面失败：授权码不正确，或对端取消了授权")));
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].icon, SideBoxIcon::Warning);
}

TEST_F(DeskMainFrameTest, DeskTestModeSavesTheSnapshotOrTheError) {
  CMainFrame& f = Frame();
  const QString base = QString::fromStdString((dir_.path / "desk-shot.png").string());
  f.RunDeskTestMode(QStringLiteral("127.0.0.1"), QString::fromStdString(code), base);
  ASSERT_TRUE(f.m_deskViewShown);
  EXPECT_EQ(f.m_deskTestTicks, 3);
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

  // A wrong code: the error file beside the base, holding the reason and never the code.
  frame_.reset();
  CMainFrame& g = Frame();
  const QString base2 = QString::fromStdString((dir_.path / "wrong").string());
  g.RunDeskTestMode(QStringLiteral("127.0.0.1"), QStringLiteral("000001"), base2);
  EXPECT_FALSE(g.m_deskViewShown);
  EXPECT_EQ(QString::fromStdString(qmtest::ReadText((dir_.path / "wrong-error.txt").string())),
            U("授权码不正确，或对端取消了授权"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "wrong"));
}

TEST_F(DeskMainFrameTest, RemoteDesktopAndShutdown) {
  CMainFrame& f = Frame();
  std::vector<std::pair<std::string, bool>> started;
  long long result = 33;
  f.m_startRemoteDesktop = [&](const std::string& ip, bool full) {
    started.push_back({ip, full});
    return result;
  };
  f.OnRemoteDesktop();
  EXPECT_EQ(prompter.LastText(), U("请先在上面的列表里选一台计算机。"));
  SelectMember(f, U("小王"), QStringLiteral("10.26.0.7"));
  prompter.boxes.clear();
  f.OnRemoteDesktop();
  if (!f.m_backend->HasBackend()) {
    EXPECT_EQ(prompter.LastText(), U("引擎还没就绪，稍后再试。"));
  } else {
    f.m_rdpMaximize = true;
    f.OnRemoteDesktop();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), (std::pair<std::string, bool>{"10.26.0.7", true}));
    EXPECT_TRUE(Log(f).contains(U("已调起 xfreerdp 远程桌面：10.26.0.7")));
    result = 2;
    f.OnRemoteDesktop();
    EXPECT_EQ(prompter.LastText(), U("调起 xfreerdp 远程桌面失败（返回码 2）。\n\n可以手动运行 xfreerdp 并连接 10.26.0.7。"));
  }

  // Shutdown: No records nothing, Yes one line.
  prompter.answers = {SideBoxResult::No, SideBoxResult::Yes};
  f.OnRemoteShutdown();
  EXPECT_FALSE(Log(f).contains(U("远程关机指令")));
  f.OnRemoteShutdown();
  EXPECT_EQ(prompter.boxes.back().caption, U("远程关机（休眠）"));
  EXPECT_EQ(prompter.boxes.back().buttons, SideBoxButtons::YesNo);
  EXPECT_EQ(Log(f).count(U("[待实现] 远程关机指令 → 10.26.0.7（后台服务尚未开放电源接口）")), 1);
}

}  // namespace
