// The broadcast feed between two console windows with local engines in namespaces, each on its own X server: a
// message typed and sent in one window becomes a chat row in both, marked as its own only in the sender's, and a
// tagged conference line never becomes a row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/consoles/console_lab.h"

namespace fs = std::filesystem;

TEST(MainFrameConsoles, AMessageSentInOneWindowIsAChatRowInBothAndTaggedLinesNeverAre) {
  QM_SKIP_UNLESS_CONSOLE_LAB();
  qmtest::ConsoleLab lab;
  qmtest::ConsoleLab::Options options;
  options.prefix = "10.89.0";
  std::string err;
  ASSERT_TRUE(lab.Start(options, &err)) << err;
  ASSERT_TRUE(lab.WaitBothOnline(&err)) << err;
  std::string answer;
  for (qmtest::ConsolePeer* peer : {&lab.a, &lab.b}) ASSERT_TRUE(peer->Ok({"page", "0"}, &answer)) << answer;

  // Markup in a message is text like any other.
  const std::string message = "早上好 <b>粗体</b>";
  const std::string tagged = "#QMM|x|1234|甲机|不该出现";
  const std::string later = "之后的一条";
  ASSERT_TRUE(lab.a.Ok({"feed-send", message}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"wait-log", "广播已发出", "30000"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"feed-wait", message, "30000"}, &answer, 35000)) << answer;
  EXPECT_NE(answer.find("\t甲机\t1"), std::string::npos) << answer;
  ASSERT_TRUE(lab.b.Ok({"feed-wait", message, "30000"}, &answer, 35000)) << answer;
  EXPECT_NE(answer.find("\t甲机\t0"), std::string::npos) << answer;
  EXPECT_TRUE(lab.b.Ok({"wait-log", "【广播】甲机：" + message, "5000"}));

  ASSERT_TRUE(lab.a.Ok({"feed-send", tagged}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"feed-send", later}, &answer)) << answer;
  ASSERT_TRUE(lab.b.Ok({"feed-wait", later, "30000"}, &answer, 35000)) << answer;
  for (qmtest::ConsolePeer* peer : {&lab.a, &lab.b}) {
    EXPECT_EQ(peer->Call({"feed-wait", tagged, "100"}), "error no chat row " + tagged) << peer->tag;
    EXPECT_EQ(peer->Call({"feed-rows"}), "ok 2 shown") << peer->tag;
    EXPECT_EQ(peer->Call({"wait-log", "【广播】甲机：#QMM", "100"}), "error not in the run log: 【广播】甲机：#QMM");
  }

  const fs::path shots = QM_SHOT_DIR;
  fs::create_directories(shots);
  for (qmtest::ConsolePeer* peer : {&lab.a, &lab.b})
    EXPECT_TRUE(peer->Ok({"shot", (shots / ("feed-" + peer->tag + ".png")).string()}, &answer)) << answer;
}
