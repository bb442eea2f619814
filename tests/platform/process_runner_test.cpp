// The hidden process runner against real programs: exit codes, input, output, time-outs and reaping.
#include "platform/process_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/program_paths.h"

namespace {

// Zombie children of this process, read from /proc.
int ZombieChildren() {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    char state = line[close + 2];
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (state == 'Z' && ppid == getpid()) ++count;
  }
  closedir(d);
  return count;
}

std::string Sh() { return platform::ProgramPath("sh"); }

}  // namespace

TEST(ProcessRunner, ExitCodesInputAndOutput) {
  ASSERT_FALSE(Sh().empty());
  platform::ProcessResult r;
  EXPECT_TRUE(platform::RunProcess({Sh(), {"-c", "exit 7"}}, &r));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7);

  std::string input = "line one\nline two\n";
  platform::ProcessRequest req{Sh(), {"-c", "wc -l; echo err >&2"}};
  req.input = &input;
  req.captureOutput = true;
  EXPECT_TRUE(platform::RunProcess(req, &r));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "2\nerr\n");

  // Arguments are passed as they are, never through a shell.
  platform::ProcessRequest echo{platform::ProgramPath("echo").empty() ? "/bin/echo" : platform::ProgramPath("echo"),
                                {"$(id)", "a b;c"}};
  echo.captureOutput = true;
  EXPECT_TRUE(platform::RunProcess(echo, &r));
  EXPECT_EQ(r.output, "$(id) a b;c\n");

  // A large input is written completely even though the child reads slowly.
  std::string big(1 << 20, 'x');
  platform::ProcessRequest count{Sh(), {"-c", "wc -c"}};
  count.input = &big;
  count.captureOutput = true;
  EXPECT_TRUE(platform::RunProcess(count, &r));
  EXPECT_EQ(r.output, "1048576\n");
}

TEST(ProcessRunner, AChildThatIgnoresItsInputDoesNotRaiseSigpipe) {
  // Default SIGPIPE disposition: a pipe write that hits a closed reader would end this process.
  signal(SIGPIPE, SIG_DFL);
  std::string big(1 << 20, 'x');
  platform::ProcessRequest req{Sh(), {"-c", "exit 3"}};
  req.input = &big;
  platform::ProcessResult r;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(platform::RunProcess(req, &r));
    EXPECT_EQ(r.exitCode, 3);
  }
}

TEST(ProcessRunner, RefusesAndReportsStartFailures) {
  platform::ProcessResult r;
  EXPECT_FALSE(platform::RunProcess({"sh", {"-c", "true"}}, &r));
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("not absolute"), std::string::npos);
  EXPECT_FALSE(platform::RunProcess({"/nonexistent/program", {}}, &r));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(platform::ProgramPath("no-such-program-here"), "");
  EXPECT_EQ(platform::ProgramPath("../sh"), "");
}

TEST(ProcessRunner, TimeOutLeavesNoZombie) {
  platform::ProcessResult r;
  uint64_t start = platform::MonotonicNs();
  EXPECT_FALSE(platform::RunProcess({Sh(), {"-c", "sleep 1"}, 200}, &r));
  uint64_t waitedMs = (platform::MonotonicNs() - start) / 1000000;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(waitedMs, 900u);
  // The abandoned child is reaped once it ends.
  for (int i = 0; i < 40 && ZombieChildren() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(ProcessRunner, DescriptorsDoNotLeakIntoChildren) {
  // The child's open descriptors: only 0, 1, 2 (and the one ls itself opens for /proc/self/fd).
  platform::ProcessRequest req{Sh(), {"-c", "ls /proc/self/fd | wc -l"}};
  req.captureOutput = true;
  platform::ProcessResult r;
  ASSERT_TRUE(platform::RunProcess(req, &r));
  EXPECT_EQ(std::stoi(r.output), 4);
}

TEST(ProcessRunner, RunHiddenIsTrueExactlyForExitCodeZeroInTime) {
  std::string sh = platform::ProgramPath("sh");
  std::string hello = "hello\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const std::string* input;
    int timeoutMs;
    bool expected;
  } cases[] = {
      {sh, {"-c", "exit 0"}, nullptr, 5000, true},
      {sh, {"-c", "exit 3"}, nullptr, 5000, false},
      {sh, {"-c", "read x; test \"$x\" = hello"}, &hello, 5000, true},
      {sh, {"-c", "sleep 5"}, nullptr, 200, false},  // overruns: false, and left running
      {"/nonexistent/program", {}, nullptr, 5000, false},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::RunHidden(c.program, c.args, c.input, c.timeoutMs), c.expected) << c.args.size();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}
