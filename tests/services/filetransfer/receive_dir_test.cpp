// The receive directory on a real folder tree: its levels, its access rule and the free-space query.
#include "services/filetransfer/receive_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-recvdir") {}
};

using LogCapture = qmtest::LevelLogCapture;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReceiveDir, CreatesEveryLevelAndNeverLeavesItWritableByEveryone) {
  TempDir root;
  fs::path dir = root.path / "Quelmora" / "received";
  LogCapture log;
  ASSERT_TRUE(qm::PrepareReceiveDir(dir.string()));
  ASSERT_TRUE(fs::is_directory(dir));
  bool grouped = getgrnam("quelmora") != nullptr;
  EXPECT_EQ(ModeOf(dir), grouped ? 02770u : 0700u);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().first, 1u);
  EXPECT_EQ(log.lines.back().second, "互传：接收目录权限已放开（Users 可读写删除）" + dir.string());

  // A directory that someone opened to everyone is closed again.
  chmod(dir.c_str(), 0777);
  ASSERT_TRUE(qm::PrepareReceiveDir(dir.string()));
  EXPECT_EQ(ModeOf(dir) & 0007, 0u);
}

TEST(ReceiveDir, EmptyTextAndUnusablePathsFail) {
  LogCapture log;
  EXPECT_FALSE(qm::PrepareReceiveDir(""));
  EXPECT_TRUE(log.lines.empty());

  TempDir root;
  fs::path file = root.path / "plain-file";
  { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
  EXPECT_FALSE(qm::PrepareReceiveDir((file / "below").string()));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().first, 2u);
  EXPECT_EQ(log.lines.back().second.rfind("互传：接收目录权限设置失败（", 0), 0u) << log.lines.back().second;
}

TEST(ReceiveDir, MakeDirsBuildsNestedLevelsAndAvailableBytesReadsTheVolume) {
  TempDir root;
  fs::path deep = root.path / "a" / "b" / "c";
  qm::MakeDirs(deep.string());
  EXPECT_TRUE(fs::is_directory(deep));
  qm::MakeDirs(deep.string());  // existing levels are left alone
  EXPECT_TRUE(fs::is_directory(deep));

  uint64_t bytes = 0;
  ASSERT_TRUE(qm::AvailableBytes(root.path.string(), bytes));
  // Other writers on the volume may move the figure a little between the two readings.
  uint64_t other = fs::space(root.path).available;
  EXPECT_LT(bytes > other ? bytes - other : other - bytes, 256ull << 20);
  EXPECT_GT(bytes, 0u);
  EXPECT_FALSE(qm::AvailableBytes((root.path / "missing").string(), bytes));
}

}  // namespace
