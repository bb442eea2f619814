// A conference between two consoles: a starts it from its tile, b joins from the start notice of the network's
// feed, chat lines typed with Enter (a break with Ctrl+Enter) reach the other window over the overlay, and the
// host's end closes b's window. Both conference windows are photographed in both styles.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/consoles/console_lab.h"

namespace fs = std::filesystem;

namespace {

std::string Rest(const std::string& answer) { return answer.size() > 3 ? answer.substr(3) : std::string(); }

// Distinct colours on a coarse grid: a painted window has many, a blank or black one next to none.
int Colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 6)
    for (int x = 0; x < image.width(); x += 6) seen.insert(image.pixel(x, y) & 0xf0f0f0);
  return static_cast<int>(seen.size());
}

}  // namespace

TEST(ConfDemo, StartJoinFromTheFeedChatBothWaysAndTheHostsEndClosesTheMember) {
  QM_SKIP_UNLESS_CONSOLE_LAB();
  qmtest::ConsoleLab lab;
  qmtest::ConsoleLab::Options options;
  options.prefix = "10.92.0";
  options.subnet = "10.147.41.0/24";
  std::string err;
  ASSERT_TRUE(lab.Start(options, &err)) << err;
  ASSERT_TRUE(lab.WaitBothOnline(&err)) << err << "\n" << lab.a.Output() << "\n" << lab.b.Output();
  qmtest::ConsolePeer& a = lab.a;
  qmtest::ConsolePeer& b = lab.b;
  std::string answer;
  for (qmtest::ConsolePeer* peer : {&a, &b}) {
    ASSERT_TRUE(peer->Ok({"conf-devices"}, &answer)) << answer;
    ASSERT_TRUE(peer->Ok({"page", "0"}, &answer)) << answer;
  }

  // a starts; b takes the start notice from the feed with a's own member address.
  ASSERT_TRUE(a.Ok({"conf-start"}, &answer)) << answer << "\n" << a.Output();
  const std::string code = Rest(answer);
  ASSERT_EQ(code.size(), 4u) << answer;
  EXPECT_EQ(a.Call({"conf-state"}), "ok host " + code + " active");
  ASSERT_TRUE(b.Ok({"conf-wait-notice", code, "30000"}, &answer, 35000)) << answer << "\n" << b.Output();
  EXPECT_EQ(Rest(answer), a.name + "\t" + a.ip);
  EXPECT_TRUE(b.Ok({"wait-log", "【会议】收到 " + a.name + " 的会议通知（会议号 " + code + "）", "1000"}));

  // b joins with the code typed into the main window; the host's member list shows b at its overlay address.
  ASSERT_TRUE(b.Ok({"conf-join", code}, &answer)) << answer << "\n" << b.Output();
  EXPECT_EQ(b.Call({"conf-state"}), "ok member " + code + " active");
  EXPECT_TRUE(b.Ok({"wait-log", "已加入内部会议 " + code + "（发起人 " + a.name + "）", "1000"}));
  ASSERT_TRUE(a.Ok({"conf-wait-members", "2", "10000"}, &answer)) << answer;
  EXPECT_NE(answer.find(b.name + "@" + b.ip), std::string::npos) << answer;
  ASSERT_TRUE(b.Ok({"conf-wait-members", "2", "10000"}, &answer)) << answer;
  EXPECT_NE(answer.find(a.name + "(host)"), std::string::npos) << answer;
  // The host's camera reaches the member's window.
  ASSERT_TRUE(a.Ok({"conf-wait-video", "10000"}, &answer)) << answer;
  ASSERT_TRUE(b.Ok({"conf-wait-video", "10000"}, &answer)) << answer;
  EXPECT_EQ(Rest(answer), "640x360");

  // Chat both ways, typed and sent with Enter; the other side names the sender from the member list and keeps
  // markup as text. b's line has a break made with Ctrl+Enter ("\\n" on the command line).
  const std::string fromA = "大家好 <b>不是粗体</b> & 一点 100%";
  const std::string fromB = "收到 👍\\n第二行 a|b";
  ASSERT_TRUE(a.Ok({"conf-send", fromA}, &answer)) << answer << "\n" << a.Output();
  EXPECT_EQ(Rest(answer), a.name + "（我）");
  ASSERT_TRUE(b.Ok({"conf-wait-row", fromA, "10000"}, &answer)) << answer;
  EXPECT_EQ(Rest(answer), a.name);
  ASSERT_TRUE(b.Ok({"conf-send", fromB}, &answer)) << answer << "\n" << b.Output();
  ASSERT_TRUE(a.Ok({"conf-wait-row", fromB, "10000"}, &answer)) << answer;
  EXPECT_EQ(Rest(answer), b.name);
  // The feed's join line shows on the host as a notice of b, named by the feed.
  EXPECT_TRUE(a.Ok({"conf-wait-row", b.name + " 加入了会议", "30000", "notice"}, &answer)) << a.Call({"conf-rows"});

  // Both windows in both styles.
  const fs::path shots = QM_SHOT_DIR;
  fs::create_directories(shots);
  for (int round = 0; round < 2; ++round) {
    for (qmtest::ConsolePeer* peer : {&a, &b}) {
      std::string style;
      ASSERT_TRUE(peer->Ok({"conf-style"}, &style)) << style;
      const fs::path file = shots / ("conf-" + peer->tag + "-" + Rest(style) + ".png");
      ASSERT_TRUE(peer->Ok({"conf-shot", file.string()}, &answer)) << answer;
      QImage image(QString::fromStdString(file.string()));
      EXPECT_EQ(image.size(), QSize(1200, 724)) << file;
      EXPECT_GT(Colours(image), 40) << file;
      ASSERT_TRUE(peer->Ok({"shot-root", (shots / ("conf-screen-" + peer->tag + "-" + Rest(style) + ".png")).string()},
                           &answer))
          << answer;
    }
  }

  // The host ends it: its "stop" in the feed closes b's window, and both main windows come back.
  ASSERT_TRUE(a.Ok({"conf-end"}, &answer)) << answer;
  ASSERT_TRUE(a.Ok({"conf-wait-closed", "5000"}, &answer)) << answer;
  ASSERT_TRUE(b.Ok({"conf-wait-closed", "30000"}, &answer, 35000)) << answer << "\n" << b.Output();
  EXPECT_TRUE(b.Ok({"wait-log", "发起人结束了会议", "1000"}, &answer)) << answer;
  EXPECT_EQ(b.Call({"conf-state"}), "ok none");
  EXPECT_TRUE(b.Ok({"conf-boxes"}, &answer));
  EXPECT_EQ(answer, "ok 0") << "b was asked nothing";

  lab.Stop();
  EXPECT_EQ(lab.ExitCode(a), 0) << a.Output();
  EXPECT_EQ(lab.ExitCode(b), 0) << b.Output();
}
