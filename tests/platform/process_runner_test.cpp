// The hidden process runner against real programs: exit codes, input, output, time-outs and reaping.
#include "platform/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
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

// The state letter of a process from /proc (R, S, Z, ...), or 0 when there is no such process any more.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A child still running at its time-out is left running, and once it ends it is reaped: its pid disappears
// instead of staying a zombie.
TEST(ProcessRunner, ATimedOutChildIsLeftRunningAndReapedOnceItEnds) {
  platform::ProcessRequest req{Sh(), {"-c", "echo $$; exec sleep 1"}, 300};
  req.captureOutput = true;
  platform::ProcessResult r;
  uint64_t start = platform::MonotonicNs();
  EXPECT_FALSE(platform::RunProcess(req, &r));
  uint64_t waitedMs = (platform::MonotonicNs() - start) / 1000000;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(waitedMs, 900u);
  pid_t pid = static_cast<pid_t>(std::strtol(r.output.c_str(), nullptr, 10));
  ASSERT_GT(pid, 0) << r.output;
  char state = ProcessState(pid);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;  // not killed
  // It ends after its second and is then waited for; a zombie would keep the pid in /proc.
  uint64_t deadline = platform::MonotonicNs() / 1000000 + 5000;
  while (ProcessState(pid) != 0 && platform::MonotonicNs() / 1000000 < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ProcessState(pid), 0) << "state " << ProcessState(pid);
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(ProcessRunner, DescriptorsDoNotLeakIntoChildren) {
  // An inheritable descriptor of the host at a number of its own: no close-on-exec flag on it.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);
  ASSERT_EQ(fcntl(57, F_GETFD) & FD_CLOEXEC, 0);
  // The child's open descriptors: only 0, 1, 2 (and the one ls itself opens for /proc/self/fd).
  platform::ProcessRequest req{Sh(), {"-c", "ls /proc/self/fd"}};
  req.captureOutput = true;
  platform::ProcessResult r;
  ASSERT_TRUE(platform::RunProcess(req, &r));
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
  close(57);
  close(fd);
}

// With SIGCHLD ignored the kernel reaps children itself: the runner sees the end at once instead of waiting for
// the time-out, and says that the exit status is unknown.
TEST(ProcessRunner, AHostThatIgnoresSigchldSeesTheEndWithoutItsStatus) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  platform::ProcessResult r;
  uint64_t start = platform::MonotonicNs();
  bool ended = platform::RunProcess({Sh(), {"-c", "exit 0"}, 15000}, &r);
  uint64_t waitedMs = (platform::MonotonicNs() - start) / 1000000;
  bool hidden = platform::RunHidden(Sh(), {"-c", "exit 0"});
  uint64_t hiddenMs = (platform::MonotonicNs() - start) / 1000000 - waitedMs;
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_NE(r.error.find("SIGCHLD is ignored"), std::string::npos) << r.error;
  EXPECT_LT(waitedMs, 2000u);
  EXPECT_FALSE(hidden);  // an unknown status is no success
  EXPECT_LT(hiddenMs, 2000u);
}

// A grandchild that keeps the output open and writes on does not hold the caller past the time-out.
TEST(ProcessRunner, TheTimeOutHoldsAfterTheChildHasExited) {
  platform::ProcessRequest req{Sh(), {"-c", "(while :; do echo x; sleep 0.01; done) & echo started"}, 600};
  req.captureOutput = true;
  platform::ProcessResult r;
  uint64_t start = platform::MonotonicNs();
  EXPECT_TRUE(platform::RunProcess(req, &r));
  uint64_t waitedMs = (platform::MonotonicNs() - start) / 1000000;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(waitedMs, 1500u);
  EXPECT_NE(r.output.find("started\n"), std::string::npos) << r.output.substr(0, 100);
  // Our end of the pipe is closed now: the grandchild's next write ends it.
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
