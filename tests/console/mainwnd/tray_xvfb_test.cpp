// The real notification-area icon on an X server with a tray host: Xvfb and trayer started by the test, the
// console's QSystemTrayIcon registered there, closing hiding to it; a host that starts after the console, or
// restarts, gets the icon then. The screen is kept as a picture.
#include <signal.h>
#include <xcb/xcb.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "console/app/tray_log.h"
#include "ui/ui_fonts.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/common/stack_dump.h"
#include "tests/support/desk/xvfb.h"

using namespace mainwndtest;

namespace {

qmtest::Xvfb* g_xvfb = nullptr;
pid_t g_trayer = -1;

// The panel strip at the top right of the screen that hosts the icons.
constexpr int kTrayWidth = 120;
constexpr int kTrayHeight = 28;

void StartTrayer() {
  std::vector<std::string> args = {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", std::to_string(kTrayWidth), "--height", std::to_string(kTrayHeight)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&g_trayer, argv[0], &actions, nullptr, argv.data(), environ) != 0) g_trayer = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// False when it did not end on SIGTERM (its stacks are printed then and it is killed).
bool StopTrayer() {
  if (g_trayer <= 0) return true;
  kill(g_trayer, SIGTERM);
  const bool ended = qmtest::EndWithin(g_trayer, 5000, "trayer") != -1;
  g_trayer = -1;
  return ended;
}

bool WaitTrayHost(bool present, int ms) {
  QElapsedTimer t;
  t.start();
  while (QSystemTrayIcon::isSystemTrayAvailable() != present && t.elapsed() < ms) QTest::qWait(50);
  return QSystemTrayIcon::isSystemTrayAvailable() == present;
}

std::vector<std::string> TrayLogTexts() {
  std::ifstream in(TrayLogPath(), std::ios::binary);
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t end = line.find("] ");
    if (end != std::string::npos) texts.push_back(line.substr(end + 2));
  }
  return texts;
}

// Pixels of the console's icon disc (the deep accent) inside the tray strip.
int IconPixelsInTray() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage strip = screen->grabWindow(0, screen->geometry().width() - kTrayWidth, 0, kTrayWidth, kTrayHeight)
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  int n = 0;
  for (int y = 0; y < strip.height(); ++y)
    for (int x = 0; x < strip.width(); ++x) {
      const QColor c = strip.pixelColor(x, y);
      n += std::abs(c.red() - 0x0E) < 24 && std::abs(c.green() - 0x74) < 24 && std::abs(c.blue() - 0x90) < 24;
    }
  return n;
}

// The sizes of the window's _NET_WM_ICON (what the title bar and the task switcher draw), and whether the middle
// of its 32-pixel picture left of the centre is the deep accent of the console's disc.
std::vector<int> WindowIconSizes(unsigned long window, bool& accentDisc) {
  std::vector<int> sizes;
  accentDisc = false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return sizes;
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_ICON"), nullptr);
  if (!atom) return sizes;
  xcb_get_property_reply_t* prop = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr);
  std::free(atom);
  if (!prop) return sizes;
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(prop));
  const int count = xcb_get_property_value_length(prop) / 4;
  for (int at = 0; at + 2 <= count;) {
    const int w = int(data[at]), h = int(data[at + 1]);
    if (w <= 0 || h <= 0 || at + 2 + w * h > count) break;
    sizes.push_back(w);
    if (w == 32) {
      const uint32_t argb = data[at + 2 + 16 * w + 5];  // row 16, column 5: inside the disc, beside the globe
      const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
      accentDisc = (argb >> 24) > 0xC0 && std::abs(r - 0x0E) < 24 && std::abs(g - 0x74) < 24 && std::abs(b - 0x90) < 24;
    }
    at += 2 + w * h;
  }
  std::free(prop);
  return sizes;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QTest::qWait(100);
  return done();
}

}  // namespace

class TrayHostTest : public MainFrameFixture {};

TEST_F(TrayHostTest, TheIconRegistersWithTheTrayHostAndClosingHidesToIt) {
  StartTrayer();
  ASSERT_NE(g_trayer, -1) << "trayer did not start";
  ASSERT_TRUE(WaitTrayHost(true, 10000)) << "no tray host on " << g_xvfb->display;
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
  // The window carries the console's icon for the title bar and the task switcher, not the manager's generic one.
  bool accentDisc = false;
  const std::vector<int> sizes = WindowIconSizes(f.winId(), accentDisc);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32), sizes.end()) << sizes.size();
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 16), sizes.end());
  EXPECT_TRUE(accentDisc);
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isHidden());
  f.OnTrayNotify(kTrayLeftButtonDoubleClick);
  EXPECT_FALSE(f.isHidden());
  frame_.reset();
  StopTrayer();
}

// A login whose panel comes up after the console: no icon at start, the icon once the host runs (closing then
// hides the window), and again after the host restarts, each with its tray-log lines.
TEST_F(TrayHostTest, AHostStartingLateOrRestartingGetsTheIcon) {
  StopTrayer();
  ASSERT_TRUE(WaitTrayHost(false, 5000));
  ServiceAnswersHello();
  MainFrameOptions options = LoopbackOptions();
  options.tray = nullptr;
  frame_ = std::make_unique<CMainFrame>(std::move(options));
  ASSERT_EQ(frame_->Create(), 0);
  CMainFrame& f = *frame_;
  f.resize(1200, 780);
  f.show();
  EXPECT_FALSE(f.m_trayAdded);
  EXPECT_TRUE(f.LogText().contains(U("托盘图标创建失败")));
  ASSERT_EQ(TrayLogTexts(), (std::vector<std::string>{"托盘图标注册失败，error=50"}));

  QTest::qWait(5000);
  EXPECT_FALSE(f.m_trayAdded);
  StartTrayer();
  ASSERT_NE(g_trayer, -1) << "trayer did not start";
  ASSERT_TRUE(WaitFor([&] { return f.m_trayAdded; }, 10000)) << "the icon was not added for the late host";
  EXPECT_EQ(TrayLogTexts(), (std::vector<std::string>{"托盘图标注册失败，error=50", "托盘图标注册成功"}));
  EXPECT_TRUE(WaitFor([] { return IconPixelsInTray() > 20; }, 5000)) << "the icon is not in the tray";
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(QM_SHOT_DIR "/tray-host-late.png"));
  EXPECT_FALSE(f.close());
  EXPECT_TRUE(f.isHidden());

  StopTrayer();
  ASSERT_TRUE(WaitTrayHost(false, 5000));
  QTest::qWait(1500);
  EXPECT_TRUE(f.m_trayAdded);  // the icon comes back with the next host
  StartTrayer();
  ASSERT_TRUE(WaitFor([] { return TrayLogTexts().size() >= 4; }, 10000));
  EXPECT_EQ(TrayLogTexts(), (std::vector<std::string>{"托盘图标注册失败，error=50", "托盘图标注册成功",
                                                      "收到 TaskbarCreated，重新注册托盘图标", "托盘图标注册成功"}));
  EXPECT_TRUE(f.m_trayAdded);
  EXPECT_TRUE(WaitFor([] { return IconPixelsInTray() > 20; }, 5000)) << "the icon is not in the restarted tray";
  frame_.reset();
  StopTrayer();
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
  int rc = 1;
  // A hang (in a test or in the teardown of the application, the tray host and the X server) prints every
  // thread's stack and fails before the runner's time-out.
  std::optional<qmtest::HangWatch> teardown;
  {
    QApplication app(argc, argv);
    InstallFontSubstitutions();
    {
      qmtest::HangWatch run(90000, "the tray host tests");
      rc = RUN_ALL_TESTS();
    }
    teardown.emplace(15000, "the tray host tests' teardown");
  }
  if (!StopTrayer()) rc = 1;
  return rc;
}
