// Safe names, numbered candidates and the exclusive creation of received files in a real folder.
#include "services/filetransfer/received_name.h"
#include "tests/support/common/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-names") {}
};

void Touch(const fs::path& p, const std::string& text = "x") {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReceivedName, SanitiseTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"   ..hidden ", "hidden"},
      {"a*b?.txt", "ab.txt"},
      {"*?<>|:\"", "received.bin"},
      {"", "received.bin"},
      {"...", "received.bin"},
      {"dir/", "received.bin"},
      {"tab\there\x01\x1f.txt", "tabhere.txt"},
      {"del\x7f.bin", "del\x7f.bin"},
      {"name. ", "name."},
      {"我的 文件.txt", "我的 文件.txt"},
      {".bashrc", "bashrc"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::SanitizeReceivedName(c.in), c.out) << c.in;
  EXPECT_EQ(qm::SanitizeReceivedName(std::string(200, 'n')), std::string(120, 'n'));
  // A cut may fall inside a multi-byte character: 41 three-byte characters are cut to 120 bytes.
  std::string han;
  for (int i = 0; i < 41; ++i) han += "汉";
  EXPECT_EQ(qm::SanitizeReceivedName(han), han.substr(0, 120));
}

TEST(ReceivedName, BaseNameAndLoopbackHosts) {
  EXPECT_EQ(qm::BaseName("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(qm::BaseName("a\\b/c.txt"), "c.txt");
  EXPECT_EQ(qm::BaseName("plain"), "plain");
  EXPECT_EQ(qm::BaseName("trailing/"), "");
  for (const char* yes : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(qm::IsLoopbackHost(yes)) << yes;
  for (const char* no : {"127.0.0.2", "LOCALHOST", "", "10.147.20.1", " 127.0.0.1"})
    EXPECT_FALSE(qm::IsLoopbackHost(no)) << no;
}

TEST(ReceivedName, CandidatesSplitAtTheLastDot) {
  EXPECT_EQ(qm::TargetCandidateName("report.pdf", 0), "report.pdf");
  EXPECT_EQ(qm::TargetCandidateName("report.pdf", 2), "report-2.pdf");
  EXPECT_EQ(qm::TargetCandidateName("archive.tar.gz", 1), "archive.tar-1.gz");
  EXPECT_EQ(qm::TargetCandidateName("README", 3), "README-3");
  EXPECT_EQ(qm::TargetCandidateName(".profile", 1), ".profile-1");
  EXPECT_EQ(qm::TargetCandidateName("name.", 1), "name-1.");
}

TEST(ReceivedName, CreatesTheFirstFreeNameExclusively) {
  TempDir dir;
  Touch(dir.path / "report.pdf");
  Touch(dir.path / "report-1.pdf");
  int dirFd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string chosen;
  int fd = qm::UniqueTargetPath(dirFd, "report.pdf", chosen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chosen, "report-2.pdf");
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  EXPECT_EQ(Read(dir.path / "report.pdf"), "x");

  // A symbolic link planted under the name (dangling or not) is neither followed nor replaced.
  TempDir outside;
  fs::create_symlink(outside.path / "victim", dir.path / "link.txt");
  Touch(outside.path / "kept", "keep");
  fs::create_symlink(outside.path / "kept", dir.path / "link-1.txt");
  fd = qm::UniqueTargetPath(dirFd, "link.txt", chosen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chosen, "link-2.txt");
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_FALSE(fs::exists(outside.path / "victim"));
  EXPECT_EQ(Read(outside.path / "kept"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.txt"));
  EXPECT_EQ(Read(dir.path / "link-2.txt"), "new");
  close(dirFd);
}

TEST(ReceivedName, RefusesWhenEveryCandidateIsTaken) {
  TempDir dir;
  Touch(dir.path / "full.bin");
  for (int i = 1; i <= 498; ++i) Touch(dir.path / ("full-" + std::to_string(i) + ".bin"));
  int dirFd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string chosen = "unchanged";
  errno = 0;
  EXPECT_EQ(qm::UniqueTargetPath(dirFd, "full.bin", chosen), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(chosen, "unchanged");
  EXPECT_FALSE(fs::exists(dir.path / "full-499.bin"));
  // One removed number is found again.
  fs::remove(dir.path / "full-250.bin");
  int fd = qm::UniqueTargetPath(dirFd, "full.bin", chosen);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(chosen, "full-250.bin");
  close(fd);
  close(dirFd);
}

}  // namespace
