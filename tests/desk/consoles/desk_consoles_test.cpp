// Two consoles with local engines, each in its own network namespace on its own X server, view each other's
// screens over the virtual network: each screen carries a test pattern of its own beside the console window, the
// viewer's picture of the other screen matches that screen's pattern (and not its own), a click in control mode
// lands on the other screen's pattern, and Escape gives the member list back; the program's "--desk=" mode
// snapshots the other console's screen, or leaves the error file on a wrong code. Pictures of both viewers are kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/consoles/console_lab.h"

namespace {

constexpr int kScreenW = 1600, kScreenH = 1000;
// Right of the console window (1200 x 780 at the top left), so neither covers the other.
const QRect kPattern(1220, 20, 360, 960);

// PSNR over the colour channels of `region` (screen points) between the received picture and the screen, the
// screen scaled to the picture's size by Qt's smooth filter; the region's scaled edges are left out.
double RegionPsnr(const QImage& picture, const QImage& screen, const QRect& region) {
  const QImage a = picture.convertToFormat(QImage::Format_RGB32);
  const QImage b = screen.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB32);
  const double sx = double(a.width()) / screen.width(), sy = double(a.height()) / screen.height();
  const QRect r = QRect(QPoint(int(std::ceil(region.left() * sx)), int(std::ceil(region.top() * sy))),
                        QPoint(int(region.right() * sx), int(region.bottom() * sy)))
                      .adjusted(3, 3, -3, -3)
                      .intersected(a.rect());
  if (r.isEmpty()) return 0;
  double sum = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = r.left(); x <= r.right(); ++x) {
      const double dr = qRed(pa[x]) - qRed(pb[x]), dg = qGreen(pa[x]) - qGreen(pb[x]), db = qBlue(pa[x]) - qBlue(pb[x]);
      sum += dr * dr + dg * dg + db * db;
    }
  }
  const double mse = sum / (3.0 * r.width() * r.height());
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// "ok <rest>" → rest.
std::string Rest(const std::string& answer) { return answer.size() > 3 ? answer.substr(3) : std::string(); }

TEST(DeskConsoles, EachConsoleViewsAndControlsTheOthersScreen) {
  QM_SKIP_UNLESS_CONSOLE_LAB();
  namespace fs = std::filesystem;
  const fs::path shots = QM_SHOT_DIR;
  fs::create_directories(shots);

  qmtest::ConsoleLab lab;
  qmtest::ConsoleLab::Options options;
  options.screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
  options.tempName = "qm-desk-consoles";
  options.prefix = "10.88.0";
  std::string error;
  ASSERT_TRUE(lab.Start(options, &error)) << error;
  ASSERT_TRUE(lab.WaitBothOnline(&error)) << error;
  qmtest::ConsolePeer& a = lab.a;
  qmtest::ConsolePeer& b = lab.b;

  std::string answer;
  int seed = 1;
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->Ok({"desk-pattern", std::to_string(kPattern.x()), std::to_string(kPattern.y()),
                          std::to_string(kPattern.width()), std::to_string(kPattern.height()), std::to_string(seed++)},
                         &answer))
        << answer;
  }
  // Each user reads the other's code off its window and types it into the code dialog.
  std::string codeOf[2];
  for (int i = 0; i < 2; ++i) {
    qmtest::ConsolePeer& peer = i == 0 ? a : b;
    ASSERT_TRUE(peer.Ok({"desk-code"}, &answer)) << answer;
    codeOf[i] = Rest(answer);
    ASSERT_EQ(codeOf[i].size(), 6u) << answer;
  }
  // The first connection also brings up the tunnel session between the two members.
  ASSERT_TRUE(a.Ok({"desk-view", b.name, codeOf[1]}, &answer)) << answer << "\n" << a.Output();
  EXPECT_EQ(Rest(answer), b.name + " · " + b.ip);
  ASSERT_TRUE(b.Ok({"desk-view", a.name, codeOf[0]}, &answer)) << answer << "\n" << b.Output();
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->Ok({"desk-wait-picture"}, &answer)) << answer;
    EXPECT_EQ(Rest(answer), "1280x800");  // the standard preset's width, the screen's aspect kept
    ASSERT_TRUE(peer->Ok({"wait-log", "已打开查看桌面："}, &answer)) << answer;
  }

  // What each viewer received against both screens as their X servers show them.
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    const std::string t = peer->tag;
    ASSERT_TRUE(peer->Ok({"desk-frame", (shots / (t + "-received.png")).string()}, &answer)) << answer;
    ASSERT_TRUE(peer->Ok({"shot-root", (shots / (t + "-screen.png")).string()}, &answer)) << answer;
  }
  for (auto [viewer, served] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(viewer->tag + " views " + served->tag);
    const QImage received(QString::fromStdString((shots / (viewer->tag + "-received.png")).string()));
    const QImage servedScreen(QString::fromStdString((shots / (served->tag + "-screen.png")).string()));
    const QImage ownScreen(QString::fromStdString((shots / (viewer->tag + "-screen.png")).string()));
    ASSERT_FALSE(received.isNull());
    ASSERT_EQ(servedScreen.size(), QSize(kScreenW, kScreenH));
    const double match = RegionPsnr(received, servedScreen, kPattern);
    const double own = RegionPsnr(received, ownScreen, kPattern);
    EXPECT_GT(match, 30.0);
    EXPECT_LT(own, 20.0);  // the viewer shows the other screen, not its own
    std::printf("%s views %s: pattern PSNR %.1f dB (own screen %.1f dB)\n", viewer->tag.c_str(),
                served->tag.c_str(), match, own);
  }
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->Ok({"desk-shot", (shots / (peer->tag + "-viewer.png")).string()}, &answer)) << answer;
    ASSERT_TRUE(peer->Ok({"shot", (shots / (peer->tag + "-window.png")).string()}, &answer)) << answer;
  }

  // View only: a click in a's viewer reaches nothing on b's screen; with control on it lands on b's pattern.
  const QPoint target = kPattern.center();
  const std::vector<std::string> click = {"desk-click", std::to_string(target.x()), std::to_string(target.y()),
                                          std::to_string(kScreenW), std::to_string(kScreenH)};
  ASSERT_TRUE(a.Ok(click, &answer)) << answer;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(b.Ok({"desk-pattern-clicks"}, &answer)) << answer;
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(a.Ok({"desk-control", "on"}, &answer)) << answer;
  ASSERT_TRUE(a.Ok(click, &answer)) << answer;
  ASSERT_TRUE(qmtest::WaitFor(5000, [&] { return b.Ok({"desk-pattern-clicks"}, &answer) && answer.size() > 3; }))
      << answer;
  int button = 0, x = 0, y = 0;
  ASSERT_EQ(std::sscanf(answer.c_str(), "ok %d,%d,%d", &button, &x, &y), 3) << answer;
  EXPECT_EQ(button, 1);
  // One viewer pixel spans 1.25 screen pixels twice over (capture, then drawing into the viewer).
  EXPECT_NEAR(x, target.x(), 4);
  EXPECT_NEAR(y, target.y(), 4);
  ASSERT_TRUE(a.Ok({"desk-control", "off"}, &answer)) << answer;

  // Escape closes each viewer and gives the member list back, with its log line.
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->Ok({"desk-close"}, &answer)) << answer;
    ASSERT_TRUE(peer->Ok({"wait-log", "查看桌面已关闭"}, &answer)) << answer;
    // The code typed into the dialog never reaches the run log.
    const fs::path log = peer->root / "run-log.txt";
    ASSERT_TRUE(peer->Ok({"log", log.string()}, &answer)) << answer;
    const std::string text = qmtest::ReadText(log);
    EXPECT_EQ(text.find(codeOf[peer == &a ? 1 : 0]), std::string::npos);
  }

  // The program itself in "--desk=" mode, started in a's namespace on a's screen: the snapshot of its window with
  // b's screen in the viewer at exactly the base path; a wrong code leaves only the error file. Its start line in
  // the tray log never carries the code.
  std::string wrongCode = codeOf[1];
  wrongCode[5] = wrongCode[5] == '9' ? '0' : static_cast<char>(wrongCode[5] + 1);
  for (const std::string& code : {codeOf[1], wrongCode}) {
    const bool right = code == codeOf[1];
    SCOPED_TRACE(right ? "right code" : "wrong code");
    const fs::path root = lab.dir() / (right ? "desk-right" : "desk-wrong");
    for (const char* sub : {"appdata", "local", "programdata", "state", "run", "tmp", "home"})
      fs::create_directories(root / sub);
    chmod((root / "run").c_str(), 0700);
    const fs::path base = shots / (right ? "desk mode snapshot" : "desk mode wrong");
    fs::remove(base);
    fs::remove(base.string() + "-error.txt");
    const std::vector<std::string> env = {
        "QUELMORA_APPDATA=" + (root / "appdata").string(), "QUELMORA_LOCALAPPDATA=" + (root / "local").string(),
        "QUELMORA_PROGRAMDATA=" + (root / "programdata").string(), "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(), "TMPDIR=" + (root / "tmp").string(),
        "HOME=" + (root / "home").string(), "QUELMORA_SERVICE_SOCKET=" + (root / "no-service.sock").string(),
        "QUELMORA_CONTROLLER_URL=" + lab.net.url, "QUELMORA_PROGRAM_NFT=/bin/false",
        "QUELMORA_PROGRAM_SYSTEMCTL=/bin/false", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + a.display()};
    // No background service here: the local engine straight away, with the test's rights (no dialog, no prompt).
    auto process = lab.net.lab.Spawn(a.ns, QM_CONSOLE_EXE,
                                     {"--portable", "--desk=" + b.ip + "," + code + "," + base.string()},
                                     (root / "out.txt").string(), env);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->MustEnd(60000), 0) << qmtest::ReadText(root / "out.txt");
    if (right) {
      const QImage snapshot(QString::fromStdString(base.string()), "PNG");
      ASSERT_EQ(snapshot.size(), QSize(1200, 780)) << qmtest::ReadText(root / "out.txt");
      EXPECT_FALSE(fs::exists(base.string() + "-error.txt"));
    } else {
      EXPECT_EQ(qmtest::ReadText(base.string() + "-error.txt"), "授权码不正确，或对端取消了授权");
      EXPECT_FALSE(fs::exists(base));
      // One hello, one failure: the refusal did not make the viewer ask again with the older version.
      ASSERT_TRUE(b.Ok({"desk-failures", a.ip}, &answer)) << answer;
      EXPECT_EQ(answer, "ok 1");
    }
    const std::string trayLog = qmtest::ReadText(root / "programdata" / "Quelmora" / "logs" / "tray.log");
    EXPECT_NE(trayLog.find("--portable \"--desk=" + b.ip + ",******,"), std::string::npos) << trayLog;
    EXPECT_EQ(trayLog.find(code), std::string::npos);
  }

  lab.Stop();
  EXPECT_EQ(lab.ExitCode(a), 0);
  EXPECT_EQ(lab.ExitCode(b), 0);
}

}  // namespace
