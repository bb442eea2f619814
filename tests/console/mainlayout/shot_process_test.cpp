// "--shot=" end to end: the console program started for real against a fake background service that reports a
// joined network; the rectangle file agrees with the layout and each page's picture shows what that page paints.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "console/mainwnd/main_layout.h"
#include "ui/theme.h"
#include "engine/json/json_value.h"
#include "tests/support/common/stack_dump.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/service/fake_service.h"
#include "tests/support/common/stand_ins_switch.h"

// Starts the console as a separate process with "--shot=", waits for it to end, then compares the
// rectangle file and the PNG pictures it left with a layout computed here. The fixture sets up a
// temporary directory, a scripted background service and the child's whole environment; these must
// be ready before Run, and the output is read only after Run returns. The first test checks names,
// rectangles and colours at the default DPI, the second repeats the run at 144 DPI. That one
// changes this process's screen DPI for its own layout calculations and puts it back each time.
extern char** environ;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A COLORREF keeps red in its lowest byte, the reverse of QRgb. So 0x99D334 becomes red 0x34,
// green 0xD3, blue 0x99.
QRgb Rgb(COLORREF c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Counts pixels whose red, green and blue differences add up to at most the tolerance. The
// rectangle is clipped to the image, so one wholly outside gives 0; right and bottom are
// exclusive.
int PixelsNear(const QImage& image, const Rect& r, COLORREF colour, int tolerance) {
  int n = 0;
  for (int y = std::max(0, r.top); y < std::min(image.height(), r.bottom); ++y)
    for (int x = std::max(0, r.left); x < std::min(image.width(), r.right); ++x) {
      const QRgb p = image.pixel(x, y), c = Rgb(colour);
      n += std::abs(qRed(p) - qRed(c)) + std::abs(qGreen(p) - qGreen(c)) + std::abs(qBlue(p) - qBlue(c)) <= tolerance;
    }
  return n;
}

// This document travels as a string inside the "status" reply, not as a nested object, so SetUp
// stores it with SetString and Dump escapes its quotes.
const char* kStatus =
    R"({"address":"d41408d459","networks":[{"id":"8056c2e21c00d001","name":"lab","ip":"10.147.20.2",)"
    R"("subnet":"10.147.20.0/24","status":"authorized","tun":true,"allowLan":true,"txBytes":2048,"rxBytes":4096,)"
    R"("members":[{"address":"76f8877345","name":"peer-b","ip":"10.147.20.1","online":true}]}]})";

class ShotProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child gets this as XDG_RUNTIME_DIR, which has to be accessible to its owner alone; the
    // explicit chmod makes the mode independent of the umask.
    fs::create_directories(dir.path / "run");
    chmod((dir.path / "run").c_str(), 0700);
    fs::create_directories(dir.path / "tmp");
    const std::string socket = (dir.path / "service.sock").string();
    qm::JsonValue hello, status;
    hello.SetBool("ok", true);
    hello.SetString("address", "d41408d459");
    status.SetBool("ok", true);
    status.SetString("status", kStatus);
    service.Script("hello", qmtest::ServiceAction::Reply(hello.Dump()));
    service.Script("status", qmtest::ServiceAction::Reply(status.Dump()));
    service.Script("config", qmtest::ServiceAction::Reply(R"({"ok":true,"deviceName":"LAB-A"})"));
    service.Script("logs", qmtest::ServiceAction::Reply(R"({"ok":true,"lines":"[]","seq":0})"));
    std::string error;
    // A failed start ends SetUp here and skips the test body, but TearDown still runs.
    ASSERT_TRUE(service.Start(socket, error)) << error;
    // This is the child's complete environment: nothing is inherited from the test run, so a
    // variable the console needs has to be listed here. Every data directory lies under the
    // temporary directory, which keeps the user's own settings out of the result.
    env = {"QT_QPA_PLATFORM=offscreen",
           "XDG_RUNTIME_DIR=" + (dir.path / "run").string(),
           "QUELMORA_APPDATA=" + (dir.path / "appdata").string(),
           "QUELMORA_LOCALAPPDATA=" + (dir.path / "local").string(),
           "QUELMORA_PROGRAMDATA=" + (dir.path / "programdata").string(),
           "XDG_STATE_HOME=" + (dir.path / "state").string(),
           "TMPDIR=" + (dir.path / "tmp").string(),
           "QUELMORA_SERVICE_SOCKET=" + socket,
           qmtest::StandInsSwitch(),
           // Neither the machine's firewall nor anything off loopback.
           "QUELMORA_PROGRAM_NFT=/bin/false",
           "QUELMORA_PROGRAM_SYSTEMCTL=/bin/false",
           "QUELMORA_CONTROLLER_URL=http://127.0.0.1:1",
           "HOME=" + dir.path.string(),
           "PATH=/usr/bin:/bin"};
  }
  void TearDown() override { service.Stop(); }

  // Runs the console to its end; its exit code, or -1 when it was still running after the limit.
  int Run(const std::string& argument, int limitMs) {
    std::vector<std::string> argv = {QM_CONSOLE_EXE, argument};
    std::vector<char*> a, e;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // The pointers are collected anew on each call, so an entry a test appends to env before Run
    // reaches the child. They point into the strings themselves, which must stay unchanged until
    // posix_spawn returns.
    for (std::string& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the program must be given as a path. It returns its
    // error instead of setting errno; -2 keeps a failed start apart from the -1 of a run over the
    // limit.
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -2;
    return qmtest::EndWithin(pid, limitMs, "console " + argument);
  }

  // Declared before the service so that it is destroyed after it: the socket's directory outlives
  // the service.
  qmtest::TempDir dir{"qm-shot"};
  qmtest::FakeService service;
  std::vector<std::string> env;
};

// Parses "name=l,t,r,b" lines.
std::vector<std::pair<std::string, Rect>> RectLines(const std::string& text) {
  // One malformed line, even a blank one, empties the whole result, so the callers' check for 13
  // lines fails. "navPin=1112,7,1180,65" gives the name navPin and those four edges; the carriage
  // return getline leaves at the end is ignored, as the last %d stops before it.
  std::vector<std::pair<std::string, Rect>> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    Rect r;
    if (eq == std::string::npos || std::sscanf(line.c_str() + eq + 1, "%d,%d,%d,%d", &r.left, &r.top, &r.right,
                                               &r.bottom) != 4)
      return {};
    lines.push_back({line.substr(0, eq), r});
  }
  return lines;
}

TEST_F(ShotProcessTest, RectangleFileAndFourPagesOfAJoinedConsole) {
  // Opening the stream is enough to create the empty flag file, in the directory the child sees as
  // TMPDIR. The chat rows expected below depend on it.
  std::ofstream(dir.path / "tmp" / "qm_demo.flag") << "";
  // The spaces are deliberate test input: the path has to survive as a single argument and as a
  // file name prefix.
  const fs::path base = dir.path / "out dir" / "main shot";
  fs::create_directories(base.parent_path());
  ASSERT_EQ(Run("--shot=" + base.string(), 30000), 0);

  const std::string text = ReadAll(base.string() + "-rects.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  // Counting both characters shows a line ended by a bare line feed, which the parser would
  // accept.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 13);
  const auto lines = RectLines(text);
  ASSERT_EQ(lines.size(), 13u) << text;
  const char* names[] = {"client",      "navDesktop", "navPin",         "memberList",   "tileDesktop",
                         "sessionEdit", "btnSend",    "sessionList",    "logEdit",      "editReceiveDir",
                         "btnBrowseDir", "editRdpPort", "btnApplySettings"};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(lines[i].first, names[i]);
  const Rect client = lines[0].second;
  ASSERT_FALSE(client.IsEmpty());
  // The client rectangle starts at 0,0, so its right and bottom edges are the width and height the
  // layout needs.
  const MainLayout L = ComputeMainLayout(client.right, client.bottom);
  const Rect want[] = {L.memberList, L.tileDesktop, L.sessionEdit.Deflated(2, 2), L.btnSend, L.sessionList,
                       L.logEdit, L.editReceiveDir, L.btnBrowseDir, L.editRdpPort, L.btnApplySettings};
  // The first three lines, client and the two navigation buttons, are not in want, hence the
  // offset: i = 3 compares lines[6] with btnSend.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[3 + i].second, want[i]) << lines[3 + i].first;
  EXPECT_EQ(lines[2].second.right, client.right - 20);

  // Dark theme: the joined network's IP in the local card, the green dot, each page's own controls.
  for (int page = 0; page < 4; ++page) {
    const QImage image(QString::fromStdString(base.string() + "-" + std::to_string(page) + ".png"));
    ASSERT_FALSE(image.isNull()) << page;
    ASSERT_EQ(image.width(), client.right);
    // Setting the alpha bits makes the pixel comparable with qRgb, which yields an opaque colour.
    EXPECT_EQ(image.pixel(328, 36) | 0xFF000000u, Rgb(0x99D334)) << page;      // success, dark
    EXPECT_EQ(image.pixel(250, 66) | 0xFF000000u, Rgb(0x231B16)) << page;      // header band, dark
    EXPECT_GT(PixelsNear(image, L.boxSelfIp.Deflated(2, 2), 0xEED322, 60), 10) << page;  // "10.147.20.2"
  }
  const QImage desktop(QString::fromStdString(base.string() + "-0.png"));
  // The demo rows fill the chat list: no placeholder panel, the list control instead.
  EXPECT_GT(PixelsNear(desktop, L.sessionList.Deflated(4, 4), 0xEED322, 60), 5);  // the own row's accent
  const QImage network(QString::fromStdString(base.string() + "-1.png"));
  // The rows of the network page are 26 px apart and 22 px high, with values starting 84 px in.
  // Row 7, counted from 0, begins at y0 + 182.
  const int y0 = L.btnPing.bottom + 16;
  EXPECT_GT(PixelsNear(network, Rect(L.headPage.left + 84, y0 + 7 * 26, L.headPage.right, y0 + 7 * 26 + 22),
                       0x99D334, 60), 10);  // "已接管"
  const QImage about(QString::fromStdString(base.string() + "-3.png"));
  // The accent colour also means that no update is pending, since the version line turns amber
  // then.
  EXPECT_GT(PixelsNear(about, L.boxVersion, 0xEED322, 60), 10);
}

}  // namespace

namespace {

// The column height depends on the process-wide screen DPI, so the old value is restored before
// returning; otherwise later calculations would be scaled too.
int MainLayoutColumnHeightAt(int dpi) {
  const int old = ScreenDpi();
  SetScreenDpi(dpi);
  const int h = MainLayoutColumnHeight();
  SetScreenDpi(old);
  return h;
}

HeaderLayout HeaderAt(int dpi) {
  const int old = ScreenDpi();
  SetScreenDpi(dpi);
  // ScaleDpi has to run after the DPI is set: the 72 px band becomes 108 px at 144 DPI.
  const HeaderLayout h = ComputeHeaderLayout(ScaleDpi(72));
  SetScreenDpi(old);
  return h;
}

// At 150 % the same file follows the layout scaled term by term, and the navigation buttons take 102 x 87.
TEST_F(ShotProcessTest, RectanglesAt144Dpi) {
  // This affects only the child; the test process keeps its own DPI and must switch it for the
  // expected layout.
  env.push_back("QT_FONT_DPI=144");
  const fs::path base = dir.path / "hi";
  ASSERT_EQ(Run("--shot=" + base.string(), 30000), 0);
  const auto lines = RectLines(ReadAll(base.string() + "-rects.txt"));
  ASSERT_EQ(lines.size(), 13u);
  const Rect client = lines[0].second;
  const int old = ScreenDpi();
  SetScreenDpi(144);
  const MainLayout L = ComputeMainLayout(client.right, client.bottom);
  // L holds finished pixel values, so it stays valid after the DPI is restored.
  SetScreenDpi(old);
  // Photographed at least at the least size of this DPI, so that no block lies over another.
  EXPECT_GE(client.right, 1620);
  // 1050 is 700 px at 150 %. The next check adds a bound that follows the layout, so the height
  // must meet the larger of the two.
  EXPECT_GE(client.bottom, 1050);
  EXPECT_GE(client.bottom, MainLayoutColumnHeightAt(144));
  const HeaderLayout header = HeaderAt(144);
  // The navigation is placed from the right edge and the status from the left, so too narrow a
  // window would make them meet. lines[1] is the leftmost button.
  EXPECT_GE(lines[1].second.left, header.status.right) << "the navigation covers the header's status";
  EXPECT_LE(L.btnNewDeskCode.bottom, L.headSession.top) << "the desk-code block runs into the chat heading";
  EXPECT_LE(L.btnJoinConference.bottom, L.labelDeskCode.top);
  EXPECT_LE(L.tileConference.bottom, L.headConference.top) << "the conference block covers the tiles";
  EXPECT_LE(L.sessionEdit.bottom, L.sessionList.top);
  EXPECT_LE(L.headLog.bottom, L.logEdit.top);
  EXPECT_LE(L.memberList.bottom, L.headLog.top);
  EXPECT_LE(L.networkList.bottom, L.cardSelf.top);
  EXPECT_LE(L.memberList.right, L.headPage.left);
  // The integer division gives (108 - 87) / 2 = 10, so the pin spans 10 to 97. Its size is scaled,
  // the 20 px margin is not.
  EXPECT_EQ(lines[2].second, Rect(client.right - 102 - 20, (108 - 87) / 2, client.right - 20, (108 - 87) / 2 + 87));
  EXPECT_EQ(lines[3].second, L.memberList);
  EXPECT_EQ(lines[4].second, L.tileDesktop);
  EXPECT_EQ(lines[12].second, L.btnApplySettings);
  const QImage desktop(QString::fromStdString(base.string() + "-0.png"));
  ASSERT_FALSE(desktop.isNull());
  // Row 100 lies inside the 108 px band but below an unscaled one of 72 px.
  EXPECT_EQ(desktop.pixel(250, 100) | 0xFF000000u, Rgb(0x231B16));  // the taller header band
  // The card's IP is drawn in the 9-point font of this DPI (digits about 13 px tall, 9 px at 96 DPI): the fonts
  // are made after the DPI is known, not when the window object is built.
  int top = -1, bottom = -1;
  const Rect box = L.boxSelfIp.Deflated(2, 2);
  // Tests one pixel row at a time, so top and bottom end as the first and last rows with accent
  // ink. The wider tolerance of 90 also admits paler edge pixels of the digits.
  for (int y = box.top; y < box.bottom; ++y)
    if (PixelsNear(desktop, Rect(box.left, y, box.right, y + 1), 0xEED322, 90) > 0) {
      if (top < 0) top = y;
      bottom = y;
    }
  ASSERT_GE(top, 0);
  // Both rows count, hence the + 1. Digits 13 px tall pass, while the 9 px of an unscaled font
  // fail.
  EXPECT_GE(bottom - top + 1, 12);
}

}  // namespace
