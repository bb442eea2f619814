// The hang reports: gdb's stacks of a real sleeping child, a bounded end that kills and reaps a child that overran
// (and prints its stacks) against one that ends in time, and the watch of a stretch of this process.
#include "tests/support/common/stack_dump.h"

#include <gtest/gtest.h>

namespace {

pid_t StartSleep(const char* seconds) {
  const char* argv[] = {"/bin/sleep", seconds, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

TEST(StackDump, TheStacksOfASleepingChildNameItsWait) {
  const pid_t pid = StartSleep("30");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the exec
  const std::string stacks = qmtest::ThreadStacks(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(stacks.find("#0"), std::string::npos) << stacks;
  EXPECT_NE(stacks.find("sleep"), std::string::npos) << stacks;  // clock_nanosleep / nanosleep
}

TEST(StackDump, EndWithinKillsAndReapsAChildThatOverruns) {
  struct Case {
    const char* seconds;
    int limitMs;
    int expected;
  } cases[] = {{"0", 10000, 0}, {"30", 300, -1}};
  for (const Case& c : cases) {
    const pid_t pid = StartSleep(c.seconds);
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qmtest::EndWithin(pid, c.limitMs, "sleep"), c.expected) << c.seconds;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.seconds;
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << c.seconds;
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(StackDump, DescendantsFindsAGrandchild) {
  const char* argv[] = {"/bin/sh", "-c", "sleep 30 & wait $!", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::vector<pid_t> found;
  for (int i = 0; i < 200 && found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    found = qmtest::Descendants(pid);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(qmtest::ProcessName(found[0]).find("sleep 30"), std::string::npos);
  kill(found[0], SIGKILL);
  EXPECT_EQ(qmtest::EndWithin(pid, 10000, "sh"), 137);  // the wait for the killed job gives 128 + 9
}

// A stretch that overruns its watch ends the process with its stacks (the watching thread's own among them); one
// that ends in time leaves it running.
TEST(StackDump, AHangWatchAbortsWithTheStacksOnlyWhenOverrun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qmtest::HangWatch watch(200, "a sleeping stretch");
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      "a sleeping stretch: not done within 200 ms; every thread's stack(.|\n)*#0");
  const auto start = std::chrono::steady_clock::now();
  {
    qmtest::HangWatch watch(60000, "a short stretch");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
