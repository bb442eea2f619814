// The two-console lab itself: both windows come up on their own X servers, join through the window's join command,
// see each other online, answer their commands, draw on the screen, and leave nothing behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/consoles/console_lab.h"

namespace fs = std::filesystem;

namespace {

// The share of pixels in the picture that are not black: a window really drawn on the screen lifts it.
double NonBlackShare(const QImage& image) {
  long lit = 0;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4)
      if ((image.pixel(x, y) & 0xffffff) != 0) ++lit;
  const long all = ((image.width() + 3) / 4) * static_cast<long>((image.height() + 3) / 4);
  return all ? static_cast<double>(lit) / all : 0;
}

// This process's Xvfb children.
std::vector<int> ChildXvfbs() {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = qmtest::ReadText(entry.path() / "stat");
    // "pid (comm) state ppid ..."
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(Xvfb)") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == getpid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace

TEST(ConsoleLab, TwoConsolesJoinSeeEachOtherAnswerAndLeaveNothing) {
  QM_SKIP_UNLESS_CONSOLE_LAB();
  std::string err;
  std::string namespaceA, namespaceB;
  std::vector<int> xvfbPids;
  fs::path dir;
  {
    qmtest::ConsoleLab lab;
    ASSERT_TRUE(lab.Start(&err)) << err;
    // The X servers by process: after the lab their display numbers may already serve other tests.
    xvfbPids = ChildXvfbs();
    ASSERT_EQ(xvfbPids.size(), 2u);
    EXPECT_NE(lab.a.display(), lab.b.display());
    namespaceA = lab.a.ns;
    namespaceB = lab.b.ns;
    dir = lab.dir();
    ASSERT_TRUE(lab.WaitBothOnline(&err)) << err << "\n" << lab.a.Output() << "\n" << lab.b.Output();
    EXPECT_EQ(lab.a.ip.rfind("10.147.40.", 0), 0u) << lab.a.ip;
    EXPECT_EQ(lab.b.ip.rfind("10.147.40.", 0), 0u) << lab.b.ip;
    EXPECT_NE(lab.a.ip, lab.b.ip);
    // What each console knows of itself is what the other sees of it.
    EXPECT_EQ(lab.a.Call({"self"}), "ok " + lab.a.address + " " + lab.a.ip);
    EXPECT_EQ(lab.b.Call({"self"}), "ok " + lab.b.address + " " + lab.b.ip);
    EXPECT_TRUE(lab.a.Ok({"wait-log", "加入请求已提交，等待平台授权", "5000"}));

    // Commands: unknown names, missing fields and a wait that runs out answer with an error, never hang.
    struct Case {
      std::vector<std::string> fields;
      std::string answer;
    } cases[] = {
        {{"no-such-command"}, "error unknown command no-such-command"},
        {{""}, "error empty command"},
        {{"wait-online"}, "error member name missing"},
        {{"wait-online", "丙机", "300"}, "error 丙机 not online"},
        {{"page", "9"}, "error page is 0 to 3"},
        {{"click", "99999"}, "error no control 99999"},
        {{"ping"}, "ok 甲机"},
    };
    for (const Case& c : cases) EXPECT_EQ(lab.a.Call(c.fields, 10000), c.answer) << c.fields[0];
    EXPECT_NE(lab.a.Call({"help"}).find("wait-online <member-name>"), std::string::npos);

    // The window's picture and the whole screen, on each side.
    const fs::path shots = QM_SHOT_DIR;
    fs::create_directories(shots);
    for (qmtest::ConsolePeer* peer : {&lab.a, &lab.b}) {
      ASSERT_TRUE(peer->Ok({"page", "1"}));
      const fs::path window = shots / ("lab-window-" + peer->tag + ".png");
      const fs::path screen = shots / ("lab-screen-" + peer->tag + ".png");
      std::string answer;
      ASSERT_TRUE(peer->Ok({"shot", window.string()}, &answer)) << answer;
      ASSERT_TRUE(peer->Ok({"shot-root", screen.string()}, &answer)) << answer;
      QImage w(QString::fromStdString(window.string()));
      QImage s(QString::fromStdString(screen.string()));
      EXPECT_EQ(w.size(), QSize(1200, 780));
      EXPECT_EQ(s.size(), QSize(1280, 800));
      // The window covers most of the screen: the X server really shows it.
      EXPECT_GT(NonBlackShare(s), 0.8) << screen;
    }
    EXPECT_EQ(lab.a.Call({"shot", "/nonexistent/dir/x.png"}), "error cannot write /nonexistent/dir/x.png");
    std::string members;
    ASSERT_TRUE(lab.b.Ok({"members"}, &members));
    EXPECT_NE(members.find("甲机," + lab.a.address + "," + lab.a.ip), std::string::npos) << members;

    lab.Stop();
    EXPECT_EQ(lab.ExitCode(lab.a), 0) << lab.a.Output();
    EXPECT_EQ(lab.ExitCode(lab.b), 0) << lab.b.Output();
  }
  EXPECT_FALSE(qmtest::NetnsLab::Exists(namespaceA));
  EXPECT_FALSE(qmtest::NetnsLab::Exists(namespaceB));
  for (int pid : xvfbPids) EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "Xvfb " << pid << " still runs";
  EXPECT_TRUE(ChildXvfbs().empty());
  EXPECT_FALSE(fs::exists(dir));
}
