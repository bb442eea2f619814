// Twelve members through one fault of each kind: the scale driver must end every phase with every pair reachable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/netns/netns_lab.h"

namespace {

TEST(NetworkScale, TwelveMembersThroughEveryFault) {
  QM_SKIP_UNLESS_NETNS();
  const std::string command = std::string(QM_NETWORK_SCALE) +
                              " --members 12 --restarts 3 --idle-seconds 2 --settle-seconds 0 --stall-seconds 10 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // Every phase ran and reported.
  for (const char* phase : {"[joined]", "[paths dropped", "[relay ", "[paths and relay restored]", "members restarted]",
                            "[controller stalled]", "loss on the bridge]", "sequenced stream"}) {
    EXPECT_NE(output.find(phase), std::string::npos) << phase << "\n" << output;
  }
}

}  // namespace
