// Appending as root through checked folder descriptors: which folders and files a root thread accepts, and that a
// thread with a user's file identity writes with the user's rights alone.
#include "platform/root_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Appends a real line through platform::OpenForAppend to folders and files laid out in a temporary
// folder, first with root's file identity and then with a plain user's. Append turns an attempt
// into a yes or no, which the tests compare with what each layout should give. Both tests change
// owners or switch identity, so they skip themselves when the effective uid is not 0.
constexpr uid_t kUser = 61261;

// True only when the open succeeds and the five bytes of "line\n" are written in full, so a
// refusal and a short write look the same to the caller.
bool Append(const fs::path& folder, const std::string& name, bool makeFolder = false) {
  int fd = platform::OpenForAppend(folder, name, 0640, static_cast<gid_t>(-1), makeFolder);
  if (fd < 0) return false;
  const bool ok = write(fd, "line\n", 5) == 5;
  close(fd);
  return ok;
}

TEST(RootAppendTest, RootAcceptsOnlyFoldersAndFilesNobodyElseCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "root's rules are what is tested";
  qmtest::TempDir tmp("root-append");  // root's 0700 folder in the sticky temporary folder
  const fs::path base = tmp.path;
  // The mode is set by chmod after creation because the umask applies to the creation: with 022, a
  // folder asked for as 01777 would lose its write bits for group and others.
  auto folder = [&](const char* name, mode_t mode, uid_t owner) {
    fs::create_directories(base / name);
    chown((base / name).c_str(), owner, 0);
    chmod((base / name).c_str(), mode);
    return base / name;
  };
  const fs::path sticky = folder("sticky", 01777, 0);
  folder("sticky/roots", 0755, 0);
  fs::create_symlink(base / "sticky/roots", base / "roots-link");
  fs::create_symlink(base / "sticky/roots", base / "users-link");
  // lchown changes the link itself. chown would follow it and give sticky/roots to the user, and
  // the rows that expect that folder to be accepted would fail.
  lchown((base / "users-link").c_str(), kUser, kUser);
  folder("group-writable", 02770, 0);
  folder("users", 0755, kUser);
  folder("fine", 0755, 0);
  // A plain blocking open of a FIFO for writing waits for a reader, and there is none here, so
  // this row also shows that the call returns.
  mkfifo((base / "fine/fifo").c_str(), 0600);
  std::ofstream(base / "outside") << "root's own\n";
  fs::create_hard_link(base / "outside", base / "fine/second-name");
  fs::create_symlink(base / "outside", base / "fine/link");
  fs::create_directories(base / "fine/folder");
  const struct {
    const char* name;
    fs::path folder;
    std::string file;
    bool accepted;
  } cases[] = {
      {"root's folder, new file", base / "fine", "new.log", true},
      {"root's folder inside a sticky one", sticky / "roots", "a.log", true},
      {"a link of root's on the way", base / "roots-link", "b.log", true},
      {"a link of a user's on the way", base / "users-link", "c.log", false},
      {"a folder a group may write to", base / "group-writable", "d.log", false},
      {"a user's folder", base / "users", "e.log", false},
      {"a sticky folder itself is root's and others may not rename in it", sticky, "f.log", true},
      {"a link in place of the file", base / "fine", "link", false},
      {"a second name of a file", base / "fine", "second-name", false},
      {"a FIFO", base / "fine", "fifo", false},
      {"a folder in place of the file", base / "fine", "folder", false},
      {"a name with a slash", base, "fine/new.log", false},
      {"a relative folder", fs::path("relative"), "g.log", false},
      {"a folder with .. read as written out", base / "users/../fine", "h.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Append(c.folder, c.file), c.accepted);
  }
  // Both "link" and "second-name" lead to this file, so an append let through by either would show
  // up as an extra line.
  EXPECT_EQ(qmtest::ReadText(base / "outside"), "root's own\n");
  struct stat st {};
  ASSERT_EQ(stat((base / "fine/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode asked for, whatever the umask
  // The last level is made when asked for, only below root's folders.
  EXPECT_TRUE(Append(base / "fine/logs", "tray.log", true));
  EXPECT_FALSE(Append(base / "users/logs", "tray.log", true));
  // The refusal must leave nothing behind, so the parent has to be judged before the folder is
  // made.
  EXPECT_FALSE(fs::exists(base / "users/logs"));
}

TEST(RootAppendTest, AUsersFileIdentityWritesWithTheUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "the switch of the file identity needs root";
  qmtest::TempDir tmp("root-append-user");
  // The user has to pass through this folder to reach the two below it.
  chmod(tmp.path.c_str(), 0755);
  fs::create_directories(tmp.path / "users");
  chown((tmp.path / "users").c_str(), kUser, kUser);
  fs::create_directories(tmp.path / "roots");
  // setfsuid returns the previous identity, kept for the way back. On Linux it affects the calling
  // thread alone, and leaving 0 also drops root's override of file permissions.
  const uid_t before = static_cast<uid_t>(setfsuid(kUser));
  setfsgid(kUser);
  EXPECT_FALSE(platform::FileIdentityIsRoot());
  const bool inUsers = Append(tmp.path / "users", "a.log");
  const bool inRoots = Append(tmp.path / "roots", "b.log");
  setfsgid(0);
  setfsuid(before);
  EXPECT_TRUE(platform::FileIdentityIsRoot());
  EXPECT_TRUE(inUsers);
  EXPECT_FALSE(inRoots);
  struct stat st {};
  ASSERT_EQ(stat((tmp.path / "users/a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

}  // namespace
