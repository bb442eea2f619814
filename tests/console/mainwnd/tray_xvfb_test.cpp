// The real notification-area icon on an X server with a tray host: Xvfb and trayer started by the test, the
// console's QSystemTrayIcon registered there, closing hiding to it; the screen is kept as a picture.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <fstream>
#include <sstream>

#include "console/app/tray_log.h"
#include "ui/ui_fonts.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/desk/xvfb.h"

using namespace mainwndtest;

namespace {

qmtest::Xvfb* g_xvfb = nullptr;
pid_t g_trayer = -1;

bool WaitTrayHost(int ms) {
  QElapsedTimer t;
  t.start();
  while (!QSystemTrayIcon::isSystemTrayAvailable() && t.elapsed() < ms) QTest::qWait(50);
  return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace

class TrayHostTest : public MainFrameFixture {};

TEST_F(TrayHostTest, TheIconRegistersWithTheTrayHostAndClosingHidesToIt) {
  ASSERT_NE(g_trayer, -1) << "trayer did not start";
  ASSERT_TRUE(WaitTrayHost(10000)) << "no tray host on " << g_xvfb->display;
  ServiceAnswersHello();
  MainFrameOptions options = LoopbackOptions();
  options.tray = nullptr;  // the real QSystemTrayIcon
  frame_ = std::make_unique<CMainFrame>(std::move(options));
  ASSERT_EQ(frame_->Create(), 0);
  CMainFrame& f = *frame_;
  EXPECT_TRUE(f.m_trayAdded);
  std::ifstream in(TrayLogPath(), std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("托盘图标注册成功"), std::string::npos) << log.str();
  EXPECT_FALSE(f.LogText().contains(U("托盘图标创建失败")));
  f.resize(1200, 780);
  f.show();
  QTest::qWait(500);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QM_SHOT_DIR "/tray-host.png"));
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isHidden());
  f.OnTrayNotify(kTrayLeftButtonDoubleClick);
  EXPECT_FALSE(f.isHidden());
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qmtest::Xvfb xvfb;
  if (!xvfb.Start("1280x800x24")) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  g_xvfb = &xvfb;
  setenv("DISPLAY", xvfb.display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  std::vector<std::string> args = {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "120", "--height", "28"};
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&g_trayer, argv2[0], &actions, nullptr, argv2.data(), environ) != 0) g_trayer = -1;
  posix_spawn_file_actions_destroy(&actions);
  int rc = 1;
  {
    QApplication app(argc, argv);
    InstallFontSubstitutions();
    rc = RUN_ALL_TESTS();
  }
  if (g_trayer > 0) {
    kill(g_trayer, SIGTERM);
    waitpid(g_trayer, nullptr, 0);
  }
  return rc;
}
