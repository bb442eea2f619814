// One console per session with real processes: a later start writes "show" to the first and ends, a test mode
// runs alongside, and an accepted elevation for the local engine leaves exactly one console (the relaunched copy
// waits for the copy that started it before it takes the lock).
#include "console/app/single_instance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/proc_status.h"
#include "tests/support/common/stack_dump.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/common/stand_ins_switch.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

class ConsoleProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "run");
    chmod((dir.path / "run").c_str(), 0700);
    systemctl = qmtest::WriteSystemctl(dir.path);  // the unit is not installed
    env = {"QT_QPA_PLATFORM=offscreen",
           "XDG_RUNTIME_DIR=" + (dir.path / "run").string(),
           "QUELMORA_APPDATA=" + (dir.path / "appdata").string(),
           "QUELMORA_PROGRAMDATA=" + (dir.path / "programdata").string(),
           "QUELMORA_SERVICE_SOCKET=" + (dir.path / "service.sock").string(),
           "QUELMORA_PROGRAM_SYSTEMCTL=" + systemctl.string(),
           qmtest::StandInsSwitch(),
           // The main window's engine and desktop server ask for firewall rules and the update check for the
           // controller: neither may reach the machine's firewall or leave loopback.
           "QUELMORA_PROGRAM_NFT=/bin/false",
           "QUELMORA_CONTROLLER_URL=http://127.0.0.1:1",
           "HOME=" + dir.path.string(),
           "PATH=/usr/bin:/bin"};
  }
  void TearDown() override {
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    KillCopiesOfThisTest();
  }
  // Copies started by a console rather than by the test (an elevated relaunch) are not the test's children: a
  // failed check must not leave one running. Only processes whose environment names this test's folder are ended.
  void KillCopiesOfThisTest() {
    const std::string log = TrayLog();
    const std::string mark = "QUELMORA_APPDATA=" + (dir.path / "appdata").string();
    for (size_t at = log.find("InitInstance pid="); at != std::string::npos;
         at = log.find("InitInstance pid=", at + 1)) {
      const pid_t pid = static_cast<pid_t>(std::atol(log.c_str() + at + 17));
      if (pid <= 1 || pid == getpid()) continue;
      std::string envText = qmtest::ReadText("/proc/" + std::to_string(pid) + "/environ");
      std::replace(envText.begin(), envText.end(), '\0', '\n');
      if (("\n" + envText + "\n").find("\n" + mark + "\n") != std::string::npos) kill(pid, SIGKILL);
    }
  }
  pid_t Start(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(QM_CONSOLE_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()), 0);
    started.push_back(pid);
    return pid;
  }
  // Waits for the process to end (running Qt's events meanwhile); its exit code, or -1 after the limit.
  int WaitEnd(pid_t pid, int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(started, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // A console that must end: one that overruns the limit has its stacks printed, is killed, and gives -1.
  int MustEnd(pid_t pid, int limitMs) {
    const int code = qmtest::EndWithin(pid, limitMs, "console " + std::to_string(pid),
                                       [] { QCoreApplication::processEvents(); });
    std::erase(started, pid);
    return code;
  }
  std::string TrayLog() { return qmtest::ReadText(dir.path / "programdata" / "Quelmora" / "logs" / "tray.log"); }
  bool LogHas(const std::string& text, int limitMs = 10000) {
    return qmtest::WaitFor(limitMs, [&] { return TrayLog().find(text) != std::string::npos; });
  }

  qmtest::TempDir dir{"single-instance"};
  fs::path systemctl;
  std::vector<std::string> env;
  std::vector<pid_t> started;
};

TEST_F(ConsoleProcesses, ASecondStartSendsShowAndEnds) {
  setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
  SingleInstance first;
  ASSERT_TRUE(first.Acquire());
  int shows = 0;
  ASSERT_TRUE(first.Listen([&] { ++shows; }));
  EXPECT_TRUE(fs::exists(dir.path / "run" / "QuelmoraDesktopTray.lock"));

  const pid_t second = Start({"--portable"});
  EXPECT_EQ(MustEnd(second, 10000), 0);
  for (int i = 0; i < 100 && shows == 0; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(shows, 1);
  // It ended before the gate: its start line is its only line.
  const std::string log = TrayLog();
  EXPECT_NE(log.find("cmdline=[--portable]"), std::string::npos);
  EXPECT_EQ(log.find("backend:"), std::string::npos);
  unsetenv("XDG_RUNTIME_DIR");
}

// The start line logs the real process's arguments one by one, quoted where they hold more than plain
// characters, so that a caller's text can neither end the line nor make one argument look like several.
TEST_F(ConsoleProcesses, StartLineQuotesTheCallersArguments) {
  setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
  SingleInstance first;
  ASSERT_TRUE(first.Acquire());
  ASSERT_TRUE(first.Listen([] {}));
  const pid_t second = Start({"--portable", "a b;id>/tmp/x", "one\r\n[2026-01-01 00:00:00] forged", "\x1b[2J"});
  EXPECT_EQ(WaitEnd(second, 10000), 0);
  const std::string log = TrayLog();
  EXPECT_NE(log.find("cmdline=[--portable \"a b;id>/tmp/x\" \"one\\r\\n[2026-01-01 00:00:00] forged\" "
                     "\"\\x1b[2J\"]\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(ConsoleProcesses, FirstConsoleKeepsRunningAndATestModeRunsAlongside) {
  const pid_t first = Start({"--portable", "--minimized"});
  ASSERT_TRUE(LogHas("main window created, startMinimized=1", 30000)) << TrayLog();
  const pid_t second = Start({"-MIN"});
  EXPECT_EQ(MustEnd(second, 10000), 0);
  EXPECT_EQ(WaitEnd(first, 300), -1);  // still running
  // Without a service: the test mode goes to the local engine as a portable start does.
  const pid_t shot = Start({"--portable", "--shot=" + (dir.path / "Shot Base").string()});
  EXPECT_EQ(MustEnd(shot, 15000), 0);
  EXPECT_TRUE(fs::exists(dir.path / "Shot Base-0.png"));
  // A crashed console leaves its lock file and socket behind; the next start takes them over.
  kill(first, SIGKILL);
  WaitEnd(first, 5000);
  const pid_t next = Start({"--portable", "--minimized"});
  EXPECT_TRUE(qmtest::WaitFor(10000, [&] {
    std::string log = TrayLog();
    size_t at = log.find("cmdline=[--portable --minimized]", log.find("cmdline=[-MIN]"));
    return at != std::string::npos && log.find("startMinimized=1", at) != std::string::npos;
  }));
  EXPECT_EQ(WaitEnd(next, 300), -1);
}

// As an ordinary user: the console asks for elevation for the local engine; the prompt's stand-in accepts and runs
// the copy, which waits for this one to end and then is the one console. The user is an id of this test's own:
// the installer ends the installing user's consoles machine-wide, and the install tests that run beside this one
// install for "nobody".
constexpr uid_t kOrdinaryUser = 61401;  // no account, no other test's processes

TEST_F(ConsoleProcesses, AcceptedElevationLeavesOneConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the console as another user";
  const fs::path pkexec = dir.path / "pkexec";
  qmtest::WriteExecutable(pkexec, "#!/bin/sh\nexec \"$@\"\n");
  env.push_back("QUELMORA_PROGRAM_PKEXEC=" + pkexec.string());
  for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
    lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryUser);
  }
  lchown(dir.path.c_str(), kOrdinaryUser, kOrdinaryUser);
  const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOrdinaryUser),
                                           "--regid=" + std::to_string(kOrdinaryUser), "--clear-groups"};

  const pid_t first = Start({"--portable"}, asUser);
  EXPECT_EQ(MustEnd(first, 10000), 0);
  ASSERT_TRUE(LogHas("engine mode without admin: relaunched elevated")) << TrayLog();
  const std::string await = "cmdline=[--await=" + std::to_string(first) + " --portable --elevated]";
  // The copy starts a whole main window with its engine: on a loaded machine that takes a while.
  ASSERT_TRUE(LogHas(await, 30000)) << TrayLog();
  ASSERT_TRUE(LogHas("main window created, startMinimized=0", 30000)) << TrayLog();
  // The relaunched copy holds the lock now: a later start ends at once.
  const pid_t later = Start({"--portable"}, asUser);
  EXPECT_EQ(MustEnd(later, 10000), 0);
  const std::string log = TrayLog();
  const size_t copy = log.find(await);
  EXPECT_NE(log.find("backend: engine mode", copy), std::string::npos);
  // End the relaunched copy, found by its start line.
  const size_t pidAt = log.rfind("pid=", copy);
  const pid_t relaunched = static_cast<pid_t>(std::stol(log.substr(pidAt + 4)));
  EXPECT_EQ(kill(relaunched, 0), 0);
  kill(relaunched, SIGKILL);
}

// An elevated copy for the local engine (root, PKEXEC_UID naming the user, as pkexec leaves it) is the user from
// its start: uid and gid (real, effective, saved), the user's groups, and of root's capabilities only
// CAP_NET_ADMIN, permitted and effective, never inheritable or ambient. So the identity, the desktop code and the
// folders its main window and engine make belong to the user, and its tray lines reach the machine folder as a
// group member's appends.
TEST_F(ConsoleProcesses, ElevatedCopyLeavesTheUsersFilesTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const char* folder : {"appdata", "run"}) {
    fs::create_directories(dir.path / folder);
    lchown((dir.path / folder).c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  chmod(dir.path.c_str(), 0755);  // the user may pass through to its folders
  // The machine folder as an install leaves it: root's, with the tray log open to the group's appends.
  const fs::path logs = dir.path / "programdata" / "Quelmora" / "logs";
  fs::create_directories(logs);
  qmtest::WriteText(logs / "tray.log", "");
  chown((logs / "tray.log").c_str(), 0, nobody->pw_gid);
  chmod((logs / "tray.log").c_str(), 0660);
  env.push_back("PKEXEC_UID=" + std::to_string(nobody->pw_uid));
  const pid_t copy = Start({"--portable", "--elevated", "--minimized"});
  ASSERT_TRUE(LogHas("main window created, startMinimized=1", 30000)) << TrayLog();
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  EXPECT_EQ(qmtest::ProcStatusField(copy, "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(qmtest::ProcStatusField(copy, "Gid"), gid + " " + gid + " " + gid + " " + gid);
  EXPECT_EQ(qmtest::ProcStatusField(copy, "Groups"), gid);
  EXPECT_EQ(qmtest::ProcStatusField(copy, "CapPrm"), "0000000000001000");
  EXPECT_EQ(qmtest::ProcStatusField(copy, "CapEff"), "0000000000001000");
  EXPECT_EQ(qmtest::ProcStatusField(copy, "CapInh"), "0000000000000000");
  EXPECT_EQ(qmtest::ProcStatusField(copy, "CapAmb"), "0000000000000000");
  const fs::path mine = dir.path / "appdata" / "Quelmora";
  ASSERT_TRUE(qmtest::WaitFor(10000, [&] { return fs::exists(mine / "identity.json"); }));
  for (const fs::path& p : {mine, mine / "identity.json", dir.path / "run" / "QuelmoraDesktopTray.lock"}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << p;
  }
  for (const auto& entry : fs::recursive_directory_iterator(mine)) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << entry.path();
  }
  EXPECT_EQ(WaitEnd(copy, 200), -1);
}

}  // namespace
