// A file sent from one console's file-share window arrives in the other console's received list: two console
// windows with local engines in namespaces, each on its own X server, driven through their own controls.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/consoles/console_lab.h"

namespace fs = std::filesystem;

namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

bool WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

TEST(FileShareConsoles, AFileSentFromOneConsoleArrivesWholeInTheOthersReceivedList) {
  QM_SKIP_UNLESS_CONSOLE_LAB();
  qmtest::ConsoleLab lab;
  qmtest::ConsoleLab::Options options;
  options.prefix = "10.88.0";
  std::string err;
  ASSERT_TRUE(lab.Start(options, &err)) << err;
  ASSERT_TRUE(lab.WaitBothOnline(&err)) << err;

  // Several chunks, so the progress goes through its quarters; a name with a space and non-ASCII letters.
  const std::string fileName = "季度 报告.bin";
  const std::string data = Bytes(3 * 1024 * 1024 + 123, 7);
  const fs::path source = lab.a.root / fileName;
  ASSERT_TRUE(WriteFile(source, data));

  std::string answer;
  // b opens its file-share window first: nothing received yet.
  ASSERT_TRUE(lab.b.Ok({"page", "0"}, &answer)) << answer;
  ASSERT_TRUE(lab.b.Ok({"click", "1223"}, &answer)) << answer;
  ASSERT_TRUE(lab.b.Ok({"share-state"}, &answer)) << answer;
  EXPECT_EQ(answer.rfind("ok 还没有收到的文件 · 目录 ", 0), 0u) << answer;

  // a: the tile opens the window with b online, b's row is clicked, the file picked and Send pressed.
  ASSERT_TRUE(lab.a.Ok({"page", "0"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"click", "1223"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"share-members"}, &answer)) << answer;
  EXPECT_EQ(answer, "ok 乙机 · " + lab.b.ip);
  ASSERT_TRUE(lab.a.Ok({"share-select", "乙机"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"pick-file", source.string()}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"share-click", "1282"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"share-click", "1283"}, &answer)) << answer;
  ASSERT_TRUE(lab.a.Ok({"share-wait-sent", "60000"}, &answer, 65000)) << answer;
  EXPECT_EQ(answer, "ok 已发给 乙机");
  ASSERT_TRUE(lab.a.Ok({"share-state"}, &answer)) << answer;
  EXPECT_NE(answer.find("| 乙机," + fileName + ",已发送"), std::string::npos) << answer;

  // b: Refresh lists it, byte for byte what a sent.
  ASSERT_TRUE(lab.b.Ok({"share-wait-received", fileName, "30000"}, &answer, 35000)) << answer;
  const fs::path received = answer.substr(3);
  EXPECT_EQ(qmtest::ReadText(received), data) << received;
  ASSERT_TRUE(lab.b.Ok({"share-state"}, &answer)) << answer;
  EXPECT_EQ(answer.rfind("ok 共 1 个 · 合计 3.0 MB · ", 0), 0u) << answer;

  // The delivery in a's run log; each side's engine reports its progress up to 100 % (lines the run log keeps out).
  const fs::path shots = QM_SHOT_DIR;
  fs::create_directories(shots);
  const fs::path logA = shots / "file-share-log-a.txt", logB = shots / "file-share-log-b.txt";
  EXPECT_TRUE(lab.a.Ok({"wait-log", "文件已送达：" + source.string(), "5000"}));
  EXPECT_TRUE(lab.a.Ok({"wait-posted", "互传：发送 " + fileName + " 100%", "5000"}));
  EXPECT_TRUE(lab.b.Ok({"wait-posted", "互传：接收 " + fileName + " 100%", "5000"}));
  ASSERT_TRUE(lab.a.Ok({"log", logA.string()}) && lab.b.Ok({"log", logB.string()}));
  EXPECT_FALSE(HasFailure()) << qmtest::ReadText(logA) << "\n" << qmtest::ReadText(logB);

  for (qmtest::ConsolePeer* peer : {&lab.a, &lab.b}) {
    const fs::path window = shots / ("file-share-" + peer->tag + ".png");
    const fs::path screen = shots / ("file-share-screen-" + peer->tag + ".png");
    ASSERT_TRUE(peer->Ok({"share-shot", window.string()}, &answer)) << answer;
    ASSERT_TRUE(peer->Ok({"shot-root", screen.string()}, &answer)) << answer;
    EXPECT_EQ(QImage(QString::fromStdString(window.string())).size(), QSize(780, 560));
  }
  lab.Stop();
  EXPECT_EQ(lab.ExitCode(lab.a), 0);
  EXPECT_EQ(lab.ExitCode(lab.b), 0);
}
