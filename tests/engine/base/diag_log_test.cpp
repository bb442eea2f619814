// The diagnostic file log: the marker is looked for once per process, application data before ProgramData.
// Each test runs in a child process (death-test style fork) so that every marker layout gets a fresh lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/base/engine_log.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs body in a forked child with fresh process-wide state; returns the child's exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-diag-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_ = root_ / "app";
    prog_ = root_ / "prog";
    fs::create_directories(app_ / "Quelmora");
    fs::create_directories(prog_ / "Quelmora");
    setenv("QUELMORA_APPDATA", app_.c_str(), 1);
    setenv("QUELMORA_PROGRAMDATA", prog_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Touch(const fs::path& p) { std::ofstream(p) << ""; }

  fs::path root_;
  fs::path app_;
  fs::path prog_;
};

}  // namespace

TEST_F(DiagLogTest, OffWithoutMarker) {
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("nothing %d", 1);
              return qm::DiagLogEnabled() ? 1 : 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(app_ / "Quelmora" / "relay-diag.log"));
  EXPECT_FALSE(fs::exists(prog_ / "Quelmora" / "relay-diag.log"));
}

TEST_F(DiagLogTest, ProgramDataMarkerAloneWritesThere) {
  Touch(prog_ / "Quelmora" / "diag.on");
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("relay %s", "chosen");
              return 0;
            }),
            0);
  std::string log = ReadAll(prog_ / "Quelmora" / "relay-diag.log");
  // "%02d:%02d:%02d.%03d [%lu] %s\n"
  EXPECT_NE(log.find("] relay chosen\n"), std::string::npos) << log;
  ASSERT_GE(log.size(), 14u);
  EXPECT_EQ(log[2], ':');
  EXPECT_EQ(log[5], ':');
  EXPECT_EQ(log[8], '.');
  EXPECT_EQ(log[12], ' ');
  EXPECT_EQ(log[13], '[');
}

TEST_F(DiagLogTest, AppDataWinsAndLookupHoldsForTheProcess) {
  Touch(app_ / "Quelmora" / "diag.on");
  Touch(prog_ / "Quelmora" / "diag.on");
  fs::path appLog = app_ / "Quelmora" / "relay-diag.log";
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("first");
              fs::remove(app_ / "Quelmora" / "diag.on");  // removing the marker later has no effect
              fs::remove(appLog);                         // a deleted log is created again by the next line
              qm::DiagLog("second %s", std::string(2000, 'y').c_str());
              return 0;
            }),
            0);
  std::string log = ReadAll(appLog);
  EXPECT_EQ(log.find("first"), std::string::npos);
  EXPECT_NE(log.find("second yyy"), std::string::npos);
  EXPECT_LT(log.size(), 1100u);  // the message is cut at 1023 bytes
  EXPECT_FALSE(fs::exists(prog_ / "Quelmora" / "relay-diag.log"));
}

TEST_F(DiagLogTest, MarkerCreatedAfterFirstCheckIsIgnored) {
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("before");
              std::ofstream(app_ / "Quelmora" / "diag.on") << "";
              qm::DiagLog("after");
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(app_ / "Quelmora" / "relay-diag.log"));
}

TEST_F(DiagLogTest, NoLinkIsFollowedAndOnlyARegularFileIsWritten) {
  // The marker: a link to a regular file, a folder, or a file of another user switches nothing on.
  const fs::path marker = app_ / "Quelmora" / "diag.on";
  const fs::path target = root_ / "elsewhere";
  Touch(target);
  struct MarkerCase {
    const char* what;
    std::function<bool()> make;  // false = this layout cannot be made here (not root)
  } markers[] = {
      {"link to a regular file", [&] { fs::create_symlink(target, marker); return true; }},
      {"folder", [&] { fs::create_directory(marker); return true; }},
      {"file of another user",
       [&] {
         if (geteuid() != 0) return false;
         Touch(marker);
         return chown(marker.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : markers) {
    fs::remove_all(marker);
    if (!c.make()) continue;
    EXPECT_EQ(InChild([&] { return qm::DiagLogEnabled() ? 1 : 0; }), 0) << c.what;
  }
  // The log itself: a link is not written through, a FIFO neither (and does not block the caller).
  fs::remove_all(marker);
  Touch(marker);
  const fs::path log = app_ / "Quelmora" / "relay-diag.log";
  fs::create_symlink(target, log);
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("through the link");
              return qm::DiagLogEnabled() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadAll(target), "");
  fs::remove(log);
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("into the fifo");
              return 0;
            }),
            0);
  fs::remove(log);
  EXPECT_EQ(InChild([&] {
              qm::DiagLog("regular");
              return 0;
            }),
            0);
  EXPECT_NE(ReadAll(log).find("] regular\n"), std::string::npos);
}
