// The remembered token on disk against what may already lie in its place: a wide folder, an old wide file, a link
// where the file goes, a folder of another user; and reads that meet a link or a pipe instead of a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "console/mainwnd/join_settings.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link is judged by its own mode and not by its target's. The value for a failed
// call has bits outside 07777 and can therefore never equal a real mode.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class JoinFilesTest : public ::testing::Test {
 public:
  // Public because the case functions below reach it through a JoinFilesTest reference, which
  // protected access would not allow from the test's derived class.
  fs::path Folder() const { return dir_.path / "appdata" / "Quelmora"; }

 protected:
  void SetUp() override { setenv("QUELMORA_APPDATA", (dir_.path / "appdata").c_str(), 1); }
  void TearDown() override { unsetenv("QUELMORA_APPDATA"); }
  qmtest::TempDir dir_{"qm-join-files"};
};

}  // namespace

// Every case prepares the folder, saves the same token and checks the disk. A successful save must
// give folder mode 0700 and file mode 0600 whatever was there; a refused one must leave the folder
// as it was.
TEST_F(JoinFilesTest, TheTokenEndsUpOwnerOnlyWhateverLayInItsPlace) {
  struct Case {
    const char* what;
    std::function<void(JoinFilesTest&)> before;
    bool needsRoot;
    bool saved;
  };
  const fs::path outside = dir_.path / "outside.txt";
  const Case cases[] = {
      {"nothing yet", [](JoinFilesTest&) {}, false, true},
      {"the user's own folder open to others",
       [](JoinFilesTest& t) {
         fs::create_directories(t.Folder());
         // Set by chmod after the creation, since the umask would otherwise decide the starting
         // mode.
         chmod(t.Folder().c_str(), 0755);
       },
       false, true},
      {"an old token readable by others",
       [](JoinFilesTest& t) {
         fs::create_directories(t.Folder());
         chmod(t.Folder().c_str(), 0700);
         std::ofstream(t.Folder() / "token.txt") << "old-token";
         chmod((t.Folder() / "token.txt").c_str(), 0644);
       },
       false, true},
      {"a link where the file goes",
       [&outside](JoinFilesTest& t) {
         fs::create_directories(t.Folder());
         chmod(t.Folder().c_str(), 0700);
         std::ofstream(outside) << "not yours";
         fs::create_symlink(outside, t.Folder() / "token.txt");
       },
       false, true},
      {"a folder of another user open to others",
       [](JoinFilesTest& t) {
         fs::create_directories(t.Folder());
         chmod(t.Folder().c_str(), 0755);
         const passwd* nobody = getpwnam("nobody");
         // A failed ASSERT here leaves just this function; the failure is recorded and the loop
         // goes on with the save.
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(chown(t.Folder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user takes root, so without it this case is passed over and the
    // others still run.
    if (c.needsRoot && geteuid() != 0) continue;
    // Each case starts from an empty appdata. remove_all deletes a link itself and not its target,
    // so the outside file is removed separately.
    fs::remove_all(dir_.path / "appdata");
    fs::create_directories(dir_.path / "appdata");
    fs::remove(outside);
    c.before(*this);
    EXPECT_EQ(joinsettings::SaveToken(QString::fromUtf8("令牌-1")), c.saved);
    if (c.saved) {
      EXPECT_EQ(ModeOf(Folder()), 0700u);
      EXPECT_EQ(ModeOf(Folder() / "token.txt"), 0600u);
      EXPECT_FALSE(fs::is_symlink(Folder() / "token.txt"));
      EXPECT_EQ(ReadAll(Folder() / "token.txt"), "令牌-1");
      // Replaced in one step: nothing half-written is left beside it.
      int entries = 0;
      for (const auto& e : fs::directory_iterator(Folder())) entries += e.path().filename() != "token.txt";
      EXPECT_EQ(entries, 0);
    } else {
      // The refusal comes before anything is written, and the foreign folder's mode is not
      // tightened either.
      EXPECT_FALSE(fs::exists(Folder() / "token.txt"));
      EXPECT_EQ(ModeOf(Folder()), 0755u);
    }
    // Exists in the link case alone. Its old text proves that the save replaced the link instead
    // of writing through it.
    if (fs::exists(outside)) {
      EXPECT_EQ(ReadAll(outside), "not yours");
    }
  }
}

TEST_F(JoinFilesTest, ReadsTakeOnlyAPlainFileAndNeverWaitOnAPipe) {
  fs::create_directories(Folder());
  chmod(Folder().c_str(), 0700);
  std::ofstream(dir_.path / "elsewhere.txt") << "elsewhere";
  fs::create_symlink(dir_.path / "elsewhere.txt", Folder() / "token.txt");
  // The preset text shows that a refused read leaves the caller's string untouched.
  QString text = QStringLiteral("kept");
  EXPECT_FALSE(joinsettings::ReadText(joinsettings::kTokenFile, joinsettings::kTokenReadLimit, text));
  EXPECT_EQ(text, QStringLiteral("kept"));

  // A pipe in the network file's place: the read must come back at once instead of waiting for a writer.
  ASSERT_EQ(mkfifo((Folder() / "network.txt").c_str(), 0600), 0);
  std::atomic<bool> done{false};
  // Starts as true so that the false expected below can only come from the read. This and the
  // string are plain variables, which is fine because they are looked at after the join.
  bool result = true;
  QString network = QStringLiteral("kept");
  std::thread reader([&] {
    result = joinsettings::ReadText(joinsettings::kNetworkFile, joinsettings::kNetworkReadLimit, network);
    done = true;
  });
  // Waits at most 200 * 10 ms, about two seconds. The outcome is noted before the pipe is opened
  // below, so a read that had to be released still counts as a failure.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool cameBack = done;
  if (!cameBack) {
    // Lets a blocked read go, so the test ends either way.
    const int fd = open((Folder() / "network.txt").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  reader.join();
  EXPECT_TRUE(cameBack);
  EXPECT_FALSE(result);
  EXPECT_EQ(network, QStringLiteral("kept"));
}
