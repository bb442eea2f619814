// The tray log's lines and folders, the files an elevated copy writes for the user, and "--await=" waiting for a
// real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "console/app/await_process.h"
#include "console/app/quelmora_app.h"
#include "console/app/tray_log.h"
#include "console/app/user_files.h"
#include "tests/support/common/temp_dir.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the length of a scope and puts the earlier state back, so one
// test's folders do not leak into the next. The name is kept as a bare pointer and must outlive
// the object; string literals do.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = getenv(name)) old_ = v, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set but empty, so the destructor can restore
  // either.
  bool had_ = false;
};

TEST(TrayLogTest, LinesInTheMachineFolder) {
  qmtest::TempDir dir{"tray-log"};
  EnvScope pd("QUELMORA_PROGRAMDATA", dir.path.string());
  AppendTrayLog(QStringLiteral("backend: engine mode"));
  AppendTrayLog(QString::fromUtf8("托盘图标注册成功"));
  // Long enough to be cut: the stamp with its brackets and blank takes 22 characters and 1001 of
  // the 2000 x follow, 1023 in all. The cut also takes the line's ending.
  AppendTrayLog(QString(2000, QLatin1Char('x')));
  const fs::path file = dir.path / "Quelmora" / "logs" / "tray.log";
  EXPECT_EQ(TrayLogPath(), file);
  const std::string text = qmtest::ReadText(file);
  // regex_match must cover the whole file, so an extra line, a changed order or an ending after
  // the cut line fails the test.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] backend: engine mode\r\n)"
                        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] 托盘图标注册成功\r\n)"
                        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] x{1001})");
  EXPECT_TRUE(std::regex_match(text, line)) << text.substr(0, 200);
}

TEST(TrayLogTest, StateFolderWhenTheMachineFolderCannotBeMade) {
  qmtest::TempDir dir{"tray-log"};
  // A plain file as the parent makes folder creation fail for root as well, which a mere
  // permission bit would not do.
  qmtest::WriteText(dir.path / "not-a-folder", "");
  EnvScope pd("QUELMORA_PROGRAMDATA", (dir.path / "not-a-folder").string());
  EnvScope state("XDG_STATE_HOME", (dir.path / "state").string());
  AppendTrayLog(QStringLiteral("frame Create failed"));
  const fs::path file = dir.path / "state" / "Quelmora" / "logs" / "tray.log";
  EXPECT_EQ(TrayLogPath(), file);
  EXPECT_NE(qmtest::ReadText(file).find("] frame Create failed\r\n"), std::string::npos);
}

TEST(TrayLogTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  qmtest::TempDir dir{"tray-log"};
  EnvScope pd("QUELMORA_PROGRAMDATA", dir.path.string());
  fs::create_directories(dir.path / "Quelmora" / "logs");
  qmtest::WriteText(dir.path / "elsewhere", "keep");
  // The target exists, so an append that followed the link would show up as a change to "keep".
  fs::create_symlink(dir.path / "elsewhere", dir.path / "Quelmora" / "logs" / "tray.log");
  AppendTrayLog(QStringLiteral("service start: ok"));
  EXPECT_EQ(qmtest::ReadText(dir.path / "elsewhere"), "keep");
}

// Uses lstat, so a link reports itself and not its target. The failure value lies outside the
// 07777 mask and cannot equal an expected mode.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// The user's folder is made with every missing level above it; what already exists keeps its mode.
TEST(UserFilesTest, EnsureUserFolderMakesTheMissingLevels) {
  qmtest::TempDir dir{"user-folder"};
  const fs::path home = dir.path / "home";
  struct Case {
    const char* what;
    // Runs once home has been made afresh, to put in place what the row needs to find there.
    std::function<void()> before;
    fs::path folder;
    bool made;
    std::vector<std::pair<fs::path, unsigned>> modes;
  };
  // Levels the call makes get 0700. A link is accepted as a parent but refused as the last level,
  // and a plain file in the way makes the call fail and stays as it was.
  const Case cases[] = {
      {"a home without .config", [] {}, home / ".config" / "Quelmora", true,
       {{home, 0751}, {home / ".config", 0700}, {home / ".config" / "Quelmora", 0700}}},
      {"a parent open to others stays so", [&] { fs::create_directory(home / ".config"); chmod((home / ".config").c_str(), 0755); },
       home / ".config" / "Quelmora", true, {{home / ".config", 0755}, {home / ".config" / "Quelmora", 0700}}},
      {"several levels and a trailing slash", [] {}, home / "a" / "b" / "c" / "", true,
       {{home / "a", 0700}, {home / "a" / "b", 0700}, {home / "a" / "b" / "c", 0700}}},
      {"an existing folder keeps its mode", [&] { fs::create_directory(home / "kept"); chmod((home / "kept").c_str(), 0750); },
       home / "kept", true, {{home / "kept", 0750}}},
      {"a linked parent is followed", [&] {
         fs::create_directory(dir.path / "dotfiles");
         fs::create_directory_symlink(dir.path / "dotfiles", home / ".config");
       },
       home / ".config" / "Quelmora", true, {{dir.path / "dotfiles" / "Quelmora", 0700}}},
      {"a file where a level goes", [&] { qmtest::WriteText(home / ".config", "keep"); }, home / ".config" / "Quelmora",
       false, {{home / ".config", 0644}}},
      {"a link in the folder's own place", [&] {
         fs::create_directory(dir.path / "elsewhere");
         fs::create_directory_symlink(dir.path / "elsewhere", home / "Quelmora");
       },
       home / "Quelmora", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows reuse the same names, .config being a folder, a link or a file in turn. The link
    // targets lie outside home and need their own removal, as remove_all deletes a link without
    // following it.
    fs::remove_all(home);
    fs::remove_all(dir.path / "dotfiles");
    fs::remove_all(dir.path / "elsewhere");
    fs::create_directory(home);
    // Set by chmod because the umask affects a new folder's mode; 0751 is unusual enough to reveal
    // a change.
    chmod(home.c_str(), 0751);
    c.before();
    // Pins the mode the file row expects, whatever the umask gave the new file.
    if (fs::is_regular_file(home / ".config")) chmod((home / ".config").c_str(), 0644);
    EXPECT_EQ(EnsureUserFolder(c.folder), c.made);
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(ModeOf(path), mode) << path;
    EXPECT_EQ(ModeOf(home), 0751u);
  }
}

// An elevated copy (root with PKEXEC_UID) writes the refusal file as the user, and never through a link.
TEST(UserFilesTest, ElevatedCopyWritesAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  qmtest::TempDir dir{"user-files"};
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The user must own the top folder, or creating Quelmora below it under that identity would
  // fail.
  chown(dir.path.c_str(), nobody->pw_uid, nobody->pw_gid);
  EnvScope uid("PKEXEC_UID", std::to_string(nobody->pw_uid));
  EnvScope appdata("QUELMORA_APPDATA", dir.path.string());
  EXPECT_EQ(UserFilesOwner(), nobody->pw_uid);

  const fs::path path = ServiceDeclinedPath();
  EXPECT_EQ(path, dir.path / "Quelmora" / "service-declined.txt");
  // The Quelmora folder does not exist yet, so this call has to make it too; both owners are
  // checked below.
  ASSERT_TRUE(WriteUserFile(path.parent_path(), path.filename().string(), ""));
  struct stat st {};
  ASSERT_EQ(lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_size, 0);

  // A link the user left in the file's place, or in the folder's place, leads nowhere.
  const fs::path target = dir.path / "root-owned";
  qmtest::WriteText(target, "root's");
  chown(target.c_str(), 0, 0);
  chmod(target.c_str(), 0644);
  fs::remove(path);
  fs::create_symlink(target, path);
  EXPECT_FALSE(WriteUserFile(path.parent_path(), path.filename().string(), ""));
  EXPECT_EQ(qmtest::ReadText(target), "root's");
  fs::create_directories(dir.path / "real");
  fs::create_directory_symlink(dir.path / "real", dir.path / "linked");
  EXPECT_FALSE(WriteUserFile(dir.path / "linked", "service-declined.txt", ""));
  EXPECT_FALSE(fs::exists(dir.path / "real" / "service-declined.txt"));
  // As the user, a folder only root may write stays closed.
  const fs::path rootOnly = dir.path / "root-only";
  fs::create_directories(rootOnly);
  chmod(rootOnly.c_str(), 0755);
  // Root would pass the 0755 folder's permission check, so a refusal shows that the write ran with
  // the user's rights.
  EXPECT_FALSE(WriteUserFile(rootOnly, "service-declined.txt", ""));
  // The thread has root's file identity again afterwards.
  int fd = open((rootOnly / "check").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(lstat((rootOnly / "check").c_str(), &st), 0);
  // A new file belongs to the file identity of the thread that creates it, so owner 0 proves the
  // switch was undone.
  EXPECT_EQ(st.st_uid, 0u);
}

// The caller must reap the child. If exec fails, _exit ends the child without running the test
// program's exit handlers a second time.
pid_t SpawnSleep(const char* seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", seconds, nullptr);
    _exit(127);
  }
  return pid;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(AwaitProcessTest, WaitsForARealChild) {
  pid_t child = SpawnSleep("0.4");
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(AwaitProcessExit(static_cast<uint32_t>(child), 15000));
  // The child's 0.4 seconds begin at the fork, slightly before the clock is read, hence the lower
  // bound of 0.3.
  const double waited = Seconds(start);
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 5.0);
  // Reaped only after the wait, so an exited but unreaped child must already count as ended, and
  // its pid cannot be reused meanwhile.
  waitpid(child, nullptr, 0);
}

TEST(AwaitProcessTest, GivesUpAtTheLimit) {
  pid_t child = SpawnSleep("30");
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AwaitProcessExit(static_cast<uint32_t>(child), 300));
  const double waited = Seconds(start);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 5.0);
  // Without this the sleeper would outlive the test by nearly 30 seconds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(AwaitProcessTest, NothingToWaitFor) {
  pid_t child = SpawnSleep("0");
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);  // gone and reaped: cannot be opened
  // No process, the caller itself, a reaped child, and the value an oversized "--await=" number
  // becomes. Each must give false at once; waiting for itself, for instance, would use up the full
  // 15 seconds.
  for (uint32_t pid : {0u, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(child), 0xFFFFFFFFu}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(AwaitProcessExit(pid, 15000)) << pid;
    EXPECT_LT(Seconds(start), 1.0);
  }
}

}  // namespace
