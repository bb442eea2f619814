// The viewer window on a real X server against a desktop server that captures a second X server (both Xvfb,
// started here): connect through the code dialog, the picture against the served screen, a click landing in an X
// client on the served display only while control is on, the quality button, and Escape.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cmath>

#include "ui/flat_button.h"
#include "ui/ui_fonts.h"
#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "desk/desk_x11.h"
#include "desk/window/desk_code_dialog.h"
#include "desk/window/desk_view.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_event_wait.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/xvfb.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kW = 1280, kH = 720;
qmtest::Xvfb* g_served = nullptr;

using qmtest::Until;

std::vector<uint32_t> Scene() {
  std::vector<uint32_t> p(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint32_t r = x * 255 / kW, g = y * 255 / kH, b = 128 + int(60 * std::sin(x / 90.0) * std::cos(y / 70.0));
      if (x > 200 && x < 700 && y > 150 && y < 500) r = g = b = 236;
      if (x > 200 && x < 700 && y > 150 && y < 180) r = 40, g = 60, b = 120;
      p[static_cast<size_t>(y) * kW + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

// An X client on the served display: a full-screen window with the scene that records presses.
struct RecordingClient {
  Display* dpy = nullptr;
  Window win = 0;
  std::vector<std::string> presses;

  bool Open(const std::string& display, const std::vector<uint32_t>& picture) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XEvent e;
    do XNextEvent(dpy, &e);
    while (e.type != Expose);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(picture.data())), kW, kH, 32, kW * 4);
    XPutImage(dpy, win, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(dpy, False);
    return true;
  }
  void Pump() {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        presses.push_back(std::string(e.type == ButtonPress ? "press " : "release ") +
                          std::to_string(e.xbutton.button) + " " + std::to_string(e.xbutton.x_root) + " " +
                          std::to_string(e.xbutton.y_root));
      }
    }
  }
  ~RecordingClient() {
    if (dpy) XCloseDisplay(dpy);
  }
};

TEST(DeskViewXvfb, ViewAndControlAServedDisplay) {
  ASSERT_NE(g_served, nullptr);
  qmtest::TempDir dir("desk-view-xvfb");
  setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
  const std::string code = qm::LoadDeskCode();
  const std::vector<uint32_t> scene = Scene();
  RecordingClient client;
  ASSERT_TRUE(client.Open(g_served->display, scene));

  const std::string served = g_served->display;
  qm::DeskServerSettings s;
  s.bindAddress = "127.0.0.1";
  s.port = 0;
  s.allowLoopback = true;
  s.addFirewallRule = false;
  s.makeFrameSource = [served]() -> std::unique_ptr<qm::DeskFrameSource> {
    auto source = std::make_unique<qm::DeskX11FrameSource>();
    std::string error;
    if (!source->Open(served, error)) return nullptr;
    return source;
  };
  s.makeInjector = [served]() -> std::unique_ptr<qm::DeskInputInjector> {
    auto injector = std::make_unique<qm::DeskX11Injector>();
    std::string error;
    if (!injector->Open(served, error)) return nullptr;
    return injector;
  };
  qm::DeskServer server(std::move(s));
  server.Start();
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server.BoundPort() != 0; }));

  QWidget parent;
  parent.resize(1000, 640);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  qm::DeskViewerSettings vs;
  vs.port = server.BoundPort();
  CDeskView view(vs);
  view.Create(&parent);
  view.setGeometry(0, 0, 1000, 640);

  // The code goes in through the dialog, as the user types it.
  CDeskCodeDialog dialog(&parent, QStringLiteral("测试机（127.0.0.1）"));
  QTimer::singleShot(100, &dialog, [&] {
    QTest::keyClicks(dialog.Edit(), QString::fromStdString(code));
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  });
  ASSERT_EQ(dialog.exec(), QDialog::Accepted);
  QString error;
  ASSERT_TRUE(view.Connect("127.0.0.1", dialog.Code(), "测试机 · 127.0.0.1", error)) << error.toStdString();
  view.show();
  view.setFocus();
  ASSERT_TRUE(Until(8000, [&] { return view.hasPicture(); }));

  // The picture is the served screen (the pointer drawn in costs a few pixels).
  ASSERT_EQ(view.frame().width, kW);
  ASSERT_EQ(view.frame().height, kH);
  double psnr = qmtest::DeskPsnr(reinterpret_cast<const uint8_t*>(view.frame().pixels.data()),
                                 reinterpret_cast<const uint8_t*>(scene.data()), scene.size());
  EXPECT_GT(psnr, 30.0);
  QDir().mkpath(QDir::currentPath() + "/shots");
  view.grab().save(QDir::currentPath() + "/shots/viewer-xvfb.png");

  const Rect img = view.ImageRect();
  const QPoint target(img.left + img.Width() / 4, img.top + img.Height() / 4);
  // View only: nothing lands on the served display.
  QTest::mouseClick(&view, Qt::LeftButton, {}, target);
  QTest::qWait(600);
  client.Pump();
  EXPECT_TRUE(client.presses.empty()) << client.presses.front();

  // Control on: the click lands where it was made, a quarter into the screen.
  QTest::mouseClick(&view, Qt::LeftButton, {}, view.controlRect().ToQRect().center());
  ASSERT_TRUE(view.controlMode());
  client.Pump();
  client.presses.clear();
  QTest::mouseClick(&view, Qt::LeftButton, {}, target);
  ASSERT_TRUE(Until(3000, [&] {
    client.Pump();
    return client.presses.size() >= 2;
  }));
  ASSERT_GE(client.presses.size(), 2u);
  int bx = 0, by = 0, button = 0;
  ASSERT_EQ(std::sscanf(client.presses[0].c_str(), "press %d %d %d", &button, &bx, &by), 3) << client.presses[0];
  EXPECT_EQ(button, 1);
  EXPECT_NEAR(bx, kW / 4, 3);
  EXPECT_NEAR(by, kH / 4, 3);
  EXPECT_EQ(client.presses[1].rfind("release 1", 0), 0u);

  // Control off again: clicks stop landing (the toggle's release is all that goes out).
  QTest::mouseClick(&view, Qt::LeftButton, {}, view.controlRect().ToQRect().center());
  ASSERT_FALSE(view.controlMode());
  QTest::qWait(300);
  client.Pump();
  client.presses.clear();
  QTest::mouseClick(&view, Qt::LeftButton, {}, target);
  QTest::qWait(600);
  client.Pump();
  for (const std::string& p : client.presses) EXPECT_EQ(p.rfind("press", 0), std::string::npos) << p;

  // The quality button: the smooth preset captures 960 wide.
  QTest::mouseClick(&view, Qt::LeftButton, {}, view.qualityRect(0).ToQRect().center());
  EXPECT_TRUE(Until(5000, [&] { return view.frame().width == 960; }));

  // Escape closes the viewer.
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_Escape);
  EXPECT_FALSE(view.connected());
  EXPECT_FALSE(view.isVisible());
  server.Stop();
  EXPECT_TRUE(server.WaitForSessions(5000));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Two X servers: the viewer's own desktop and the member's served one.
  qmtest::Xvfb viewerDisplay, servedDisplay;
  if (!viewerDisplay.Start("1280x800x24") || !servedDisplay.Start("1280x720x24")) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  g_served = &servedDisplay;
  setenv("DISPLAY", viewerDisplay.display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    InstallFontSubstitutions();
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
