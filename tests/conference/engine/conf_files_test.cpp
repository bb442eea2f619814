// Received conference files: safe names, free names, exclusive creation and bounded writing.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "conference/engine/received_file.h"
#include "conf_test_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

using namespace qmconf;
using qmtest::OpenFdCount;
namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p) { std::ofstream(p) << "old"; }

}  // namespace

// Separators, control characters and characters such as : ? * become underscores one for one. So
// do dots at the start of the name, but not later ones: in "../../etc/passwd" the first two dots
// and each slash are replaced, and the second pair of dots stays. A byte that is not valid UTF-8
// becomes U+FFFD, which takes three bytes.
TEST(ConfFiles, SafeNameTable) {
  struct Case {
    // Strings rather than char pointers, so that a row can hold a zero byte. That row passes its
    // length, 8, because the constructor would otherwise stop at the zero.
    std::string in, out;
  } cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"", "未命名"},
      {"../../etc/passwd", "___.._etc_passwd"},
      {"..", "__"},
      {".", "_"},
      {".profile", "_profile"},
      {"dir\\evil.exe", "dir_evil.exe"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\tand\nnewline", "tab_and_newline"},
      {"<>|\"*", "_____"},
      {"照片 1.jpg", "照片 1.jpg"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(ConfSafeFileName(c.in), c.out) << c.in;

  std::string longName(300, 'a');
  longName += ".pdf";
  std::string safe = ConfSafeFileName(longName);
  EXPECT_EQ(safe.size(), 255u);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".pdf");
  std::string han;
  for (int i = 0; i < 100; ++i) han += "文";  // 300 bytes
  std::string cut = ConfSafeFileName(han);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.size() % 3, 0u);  // never a split character
}

TEST(ConfFiles, FreeNamesAndVariants) {
  qmtest::TempDir dir("conf-files");
  std::string folder = (dir.path / "recv").string();  // made on first use
  // The search for a free name starts at 2 and takes the first number not in use, so with "(2)"
  // present the result is "(3)". The number goes before the last dot only, which gives
  // "archive.tar (2).gz". Names are cleaned before they are compared, so ".profile" meets the
  // existing "_profile".
  struct Case {
    std::vector<std::string> existing;
    std::string name, expected;
  } cases[] = {
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"_profile"}, ".profile", "_profile (2)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{}, "new.txt", "new.txt"},
  };
  for (auto& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (auto& e : c.existing) Touch(fs::path(folder) / e);
    EXPECT_EQ(fs::path(ConfReceivePath(folder, c.name)).filename().string(), c.expected);
    std::string path;
    int fd = ConfCreateReceiveFile(folder, c.name, path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(fs::path(path).filename().string(), c.expected);
    for (auto& e : c.existing) EXPECT_EQ(qmtest::ReadText(fs::path(folder) / e), "old");
  }
}

TEST(ConfFiles, CreationNeverFollowsALinkNorReplacesAFile) {
  qmtest::TempDir dir("conf-files");
  fs::path outside = dir.path / "outside.txt";
  Touch(outside);
  fs::path folder = dir.path / "recv";
  fs::create_directories(folder);
  // A link counts as a name already taken, even though its target could be opened for writing, so
  // the new file has to go to "x (2).txt".
  fs::create_symlink(outside, folder / "x.txt");
  std::string path;
  int fd = ConfCreateReceiveFile(folder.string(), "x.txt", path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(fs::path(path).filename(), "x (2).txt");
  EXPECT_EQ(qmtest::ReadText(outside), "old");

  // Every variant taken: nothing is created and nothing existing is touched.
  fs::path full = dir.path / "full";
  fs::create_directories(full);
  Touch(full / "f.bin");
  // Together with f.bin itself these are 999 files, and 999 is the highest number tried.
  for (int n = 2; n <= 999; ++n) Touch(full / ("f (" + std::to_string(n) + ").bin"));
  EXPECT_EQ(ConfCreateReceiveFile(full.string(), "f.bin", path), -1);
  EXPECT_EQ(ConfReceivePath(full.string(), "f.bin"), "");

  // Long names keep within 255 bytes in their numbered variants too.
  std::string longName(255, 'n');
  // The name has no extension and fills the 255 bytes, so the first file takes it whole. The
  // second one needs four bytes for " (2)" and gives up four letters for them: 251 plus 4.
  fd = ConfCreateReceiveFile(folder.string(), longName, path);
  ::close(fd);
  fd = ConfCreateReceiveFile(folder.string(), longName, path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::path(path).filename().string().size(), 255u);
  EXPECT_NE(path.find(" (2)"), std::string::npos);
}

// Percents are rounded down and reported when a new tenth is reached or the file is complete. With
// 1000 bytes, 350 give 35, the next 10 give 36 in the same tenth and stay silent, and the last 640
// give 100. With 100 bytes arriving in fives, 5 and 15 are silent while 10 and 20 are reported.
TEST(ConfFiles, ProgressTable) {
  qmtest::TempDir dir("conf-files");
  struct Case {
    uint64_t size;
    std::vector<size_t> chunks;
    std::vector<int> reports;  // percents reported, in order
    uint64_t stored;
  } cases[] = {
      {98304, {32768, 32768, 32768}, {33, 66, 100}, 98304},
      {1000, {350, 10, 640}, {35, 100}, 1000},
      {1000, {1500}, {100}, 1000},  // nothing beyond the announced size is stored
      {0, {}, {100}, 0},            // an empty file completes at its begin frame: no data frame follows
      {100, {5, 5, 5, 5, 80}, {10, 20, 100}, 100},
  };
  for (auto& c : cases) {
    IncomingFiles files;
    FileBeginResult begun = files.Begin(FileKey(3, 9), dir.path.string(), "p.bin", c.size);
    std::vector<int> reports;
    // Taken from the begin result because an empty file has no chunks: the loop below does not run
    // for it, so done and path have to be right already.
    bool done = begun.outcome == FileBeginOutcome::Completed;
    std::string path = begun.completed.path;
    if (begun.completed.report) reports.push_back(begun.completed.percent);
    for (size_t n : c.chunks) {
      std::vector<uint8_t> data(n, 'z');
      FileDataResult r;
      ASSERT_TRUE(files.Data(FileKey(3, 9), data.data(), n, r));
      if (r.report) reports.push_back(r.percent);
      done = r.done;
      path = r.path;
    }
    EXPECT_EQ(reports, c.reports) << c.size;
    EXPECT_TRUE(done);
    EXPECT_EQ(fs::file_size(path), c.stored);
    EXPECT_EQ(files.Count(), 0u);
    fs::remove(path);
  }
}

TEST(ConfFiles, UnknownKeysReplacedEntriesAndNoRoom) {
  qmtest::TempDir dir("conf-files");
  IncomingFiles files;
  uint8_t byte = 1;
  FileDataResult r;
  EXPECT_FALSE(files.Data(FileKey(1, 1), &byte, 1, r));  // no begin frame came

  size_t before = OpenFdCount();
  files.Begin(FileKey(1, 1), dir.path.string(), "a.bin", 10);
  // The sender began again: the earlier file is closed, not leaked, and its unfinished file removed.
  files.Begin(FileKey(1, 1), dir.path.string(), "a.bin", 10);
  EXPECT_EQ(OpenFdCount(), before + 1);
  EXPECT_TRUE(fs::exists(dir.path / "a.bin"));
  // The unfinished file has to be removed before the new name is chosen; otherwise "a.bin" would
  // still be taken and the second begin would end up here.
  EXPECT_FALSE(fs::exists(dir.path / "a (2).bin"));
  files.CloseAll();
  EXPECT_EQ(OpenFdCount(), before);

  // More than the folder's free space: nothing is created and the data is dropped.
  files.Begin(FileKey(2, 2), dir.path.string(), "huge.bin", uint64_t(1) << 62);
  EXPECT_FALSE(fs::exists(dir.path / "huge.bin"));
  // A refused begin leaves no entry behind, so its data frames are treated like those of an
  // unknown key.
  EXPECT_FALSE(files.Data(FileKey(2, 2), &byte, 1, r));
}

TEST(ConfFiles, OpenFilesAreLimitedPerSenderInTotalAndByTheFreeSpace) {
  qmtest::TempDir dir("conf-files");
  const std::string folder = dir.path.string();
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
  const uint64_t freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  struct Begin {
    uint8_t sender;
    uint64_t size;
  };
  struct Case {
    const char* what;
    std::vector<Begin> before;  // opened first, all expected to open
    Begin last;
    FileBeginOutcome outcome;
  };
  std::vector<Begin> onePerSender, eightFromOne;
  // One file from each of many senders reaches the total without anyone reaching the limit per
  // sender. The second list does the opposite: sender 7 is full while the total still has room for
  // sender 8.
  for (size_t i = 0; i < kOpenFilesTotal; ++i) onePerSender.push_back({uint8_t(1 + i), 10});
  for (size_t i = 0; i < kOpenFilesPerSender; ++i) eightFromOne.push_back({7, 10});
  // The sizes are only announced, no data is written. Six tenths of the free space fit once, but a
  // second six tenths would make twelve, so the announced size of a file still open has to be
  // counted as used.
  const Case cases[] = {
      {"the sender's limit", eightFromOne, {7, 10}, FileBeginOutcome::SenderBusy},
      {"another sender still gets in", eightFromOne, {8, 10}, FileBeginOutcome::Opened},
      {"the limit over all senders", onePerSender, {250, 10}, FileBeginOutcome::AllBusy},
      {"one announced size above the free space", {}, {1, freeBytes * 2}, FileBeginOutcome::NoRoom},
      {"sizes still arriving count against it", {{1, freeBytes / 10 * 6}}, {2, freeBytes / 10 * 6},
       FileBeginOutcome::NoRoom},
      {"an empty file is complete at once", eightFromOne, {9, 0}, FileBeginOutcome::Completed},
  };
  for (const Case& c : cases) {
    size_t fds = OpenFdCount();
    IncomingFiles files;
    // Each begin needs an id of its own, since a repeated key would replace the earlier file
    // instead of adding one.
    uint32_t id = 1;
    for (const Begin& b : c.before)
      ASSERT_EQ(files.Begin(FileKey(b.sender, id++), folder, "f.bin", b.size).outcome, FileBeginOutcome::Opened)
          << c.what;
    FileBeginResult r = files.Begin(FileKey(c.last.sender, id++), folder, "last.bin", c.last.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    bool refused = c.outcome == FileBeginOutcome::SenderBusy || c.outcome == FileBeginOutcome::AllBusy ||
                   c.outcome == FileBeginOutcome::NoRoom;
    EXPECT_EQ(r.noticeDue, refused) << c.what;
    EXPECT_EQ(OpenFdCount(), fds + files.Count()) << c.what;
    if (refused) {
      // Said once: the sender's next refusal within the interval is silent.
      FileBeginResult again = files.Begin(FileKey(c.last.sender, id++), folder, "last.bin", c.last.size);
      EXPECT_EQ(again.outcome, c.outcome) << c.what;
      EXPECT_FALSE(again.noticeDue) << c.what;
    }
    if (c.outcome == FileBeginOutcome::Completed) {
      EXPECT_TRUE(r.completed.done);
      EXPECT_EQ(r.completed.percent, 100);
      EXPECT_EQ(fs::file_size(r.completed.path), 0u);
    }
    files.CloseAll(true);
    EXPECT_EQ(OpenFdCount(), fds) << c.what;
  }
  // Only the empty files completed remain: every unfinished one was removed.
  size_t left = 0;
  // A file named last.bin adds 1 and anything else adds 100, so a sum of 1 means that exactly one
  // file is left, the one from the row that completes.
  for (auto& e : fs::directory_iterator(dir.path)) left += e.path().filename() == "last.bin" ? 1 : 100;
  EXPECT_EQ(left, 1u);
}

TEST(ConfFiles, ALeavingSendersUnfinishedFilesAreClosedAndRemoved) {
  qmtest::TempDir dir("conf-files");
  size_t fds = OpenFdCount();
  IncomingFiles files;
  files.Begin(FileKey(4, 1), dir.path.string(), "four-a.bin", 10);
  files.Begin(FileKey(4, 2), dir.path.string(), "four-b.bin", 10);
  files.Begin(FileKey(5, 1), dir.path.string(), "five.bin", 10);
  files.Begin(FileKey(4, 3), dir.path.string(), "four-done.bin", 3);
  FileDataResult r;
  ASSERT_TRUE(files.Data(FileKey(4, 3), reinterpret_cast<const uint8_t*>("abc"), 3, r));
  ASSERT_TRUE(r.done);
  // Four files were begun, but the complete one has closed its descriptor already. For the same
  // reason DropSender counts two files for sender 4 and not three.
  EXPECT_EQ(OpenFdCount(), fds + 3);
  EXPECT_EQ(files.DropSender(4), 2u);
  EXPECT_EQ(OpenFdCount(), fds + 1);
  EXPECT_FALSE(fs::exists(dir.path / "four-a.bin"));
  EXPECT_FALSE(fs::exists(dir.path / "four-b.bin"));
  EXPECT_TRUE(fs::exists(dir.path / "four-done.bin"));  // complete files stay
  EXPECT_TRUE(fs::exists(dir.path / "five.bin"));
  // A file someone put at the name meanwhile is not ours to remove.
  fs::remove(dir.path / "five.bin");
  // The name now leads to a different file while the entry still has the first one open, so a
  // removal that went by the name alone would delete the wrong one.
  Touch(dir.path / "five.bin");
  files.CloseAll(true);
  EXPECT_TRUE(fs::exists(dir.path / "five.bin"));
  EXPECT_EQ(OpenFdCount(), fds);
}
