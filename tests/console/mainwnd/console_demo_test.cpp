// The real console executable joined from its own dialog on an X server with a window manager and a tray host,
// driven by synthetic input (scripts/demo-console against the programs of this build): the tray icon registers
// with the host, its menu opens, the dialog's join makes the other members show online in the window, closing
// hides to the tray and the tray menu ends the console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/common/stack_dump.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/netns/netns_lab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "demo-console-token";
constexpr const char* kNetwork = "8056c2e21c00d001";

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Runs the script in a process group of its own; on the time-out the group gets SIGTERM (the script then removes
// its namespaces and programs) and later SIGKILL. The exit code, or -1 after a time-out.
int RunScript(const std::vector<std::string>& args, const fs::path& log, int timeoutMs) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -2;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      qmtest::PrintStacks(pid, "scripts/demo-console", "did not end within " + std::to_string(timeoutMs) + " ms");
      kill(-pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ConsoleTrayDemo, JoinedFromTheDialogTheMembersShowOnlineAndTheTrayCarriesTheConsole) {
  QM_SKIP_UNLESS_NETNS();
  const fs::path out = fs::path(QM_SHOT_DIR) / "console-demo";
  fs::create_directories(out);
  const fs::path log = out / "script-output.txt";
  const int rc = RunScript({"/bin/sh", QM_SOURCE_DIR "/scripts/demo-console", "--prebuilt", QM_BUILD_DIR, "--out",
                            out.string()},
                           log, 150000);
  const std::string output = qmtest::ReadText(log);
  ASSERT_EQ(rc, 0) << output;

  const std::string steps = qmtest::ReadText(out / "console-steps.txt");
  const std::string runLog = qmtest::ReadText(out / "console-run-log.txt");
  const std::string trayLog = qmtest::ReadText(out / "console-tray.log");
  const std::string consoleOutput = qmtest::ReadText(out / "console-output.txt");

  // The icon sat in the tray host and its menu opened three times: before the join, after it, and with the
  // window hidden.
  EXPECT_EQ(Count(trayLog, "托盘图标注册成功"), 1u) << trayLog;
  EXPECT_EQ(Count(trayLog, "托盘图标注册失败"), 0u) << trayLog;
  EXPECT_NE(steps.find("tray-icon "), std::string::npos) << steps;
  EXPECT_EQ(Count(steps, "tray-menu "), 3u) << steps;
  EXPECT_EQ(runLog.find("托盘图标创建失败"), std::string::npos) << runLog;

  // The dialog's join, once: no automatic rejoin follows it on a later tick.
  EXPECT_NE(steps.find("join-dialog "), std::string::npos) << steps;
  EXPECT_EQ(Count(runLog, std::string("正在加入网络 ") + kNetwork + " …"), 1u) << runLog;
  EXPECT_EQ(Count(runLog, "加入请求已提交，等待平台授权"), 1u) << runLog;
  EXPECT_EQ(runLog.find("自动重连"), std::string::npos) << runLog;
  // The controller is an https one with its own CA, which the update check trusts as the engines do.
  EXPECT_EQ(runLog.find("下载地址必须是 https"), std::string::npos) << runLog;
  EXPECT_EQ(runLog.find("[错误]"), std::string::npos) << runLog;

  // A member row of the window, pinged through its refresh, answered over the overlay.
  const std::regex online("已刷新成员状态，demo-[bc] 链路 [0-9]+ ms");
  EXPECT_TRUE(std::regex_search(runLog, online)) << runLog;
  EXPECT_NE(steps.find("member-online "), std::string::npos) << steps;

  // The token the dialog took is kept for the next start, readable by the user alone, and shown nowhere.
  EXPECT_NE(steps.find("token-file 600 folder 700"), std::string::npos) << steps;
  EXPECT_EQ(runLog.find(kToken), std::string::npos);
  EXPECT_EQ(trayLog.find(kToken), std::string::npos);
  EXPECT_EQ(consoleOutput.find(kToken), std::string::npos);

  // Closing hid the window to the tray; the tray menu's last entry ended the process.
  EXPECT_NE(steps.find("closed-to-tray"), std::string::npos) << steps;
  EXPECT_NE(steps.find("quit"), std::string::npos) << steps;
  for (const char* picture : {"console-1-start.png", "console-2-tray-menu-area.png", "console-3-join-dialog.png",
                              "console-4-joined.png", "console-6-closed-to-tray.png"})
    EXPECT_GT(fs::exists(out / picture) ? fs::file_size(out / picture) : 0u, 1000u) << picture;
}
