// The remote-desktop client launch: only IPv4 literals reach the command line, full screen adds "/f", and a
// stand-in client records the arguments it was started with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "desk/window/desk_remote_launch.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace {

// Covers the launch in two steps: a table of addresses goes through the argument builder alone,
// then the full start runs a shell script named by an environment variable. The start's result
// separates the outcomes: above 32 when the client ran, 0 for a refused address, 2 for a missing
// program.
TEST(DeskRemoteLaunch, AddressesAndArguments) {
  struct Case {
    const char* ip;
    bool fullScreen;
    bool ok;
    std::vector<std::string> args;
  } cases[] = {
      {"10.26.0.7", false, true, {"/v:10.26.0.7"}},
      {"10.26.0.7", true, true, {"/v:10.26.0.7", "/f"}},
      {"255.255.255.255", false, true, {"/v:255.255.255.255"}},
      {"", false, false, {}},
      {"host.example", false, false, {}},
      {"10.26.0.7 /p:x", false, false, {}},
      {"10.26.0.7\n", false, false, {}},
      {"/v:10.0.0.1", false, false, {}},
      {"010.026.000.007", false, false, {}},
      {"10.26.0", false, false, {}},
      {"::1", false, false, {}},
      {"10.26.0.256", false, false, {}},
  };
  for (const Case& c : cases) {
    DeskRdpLaunch launch;
    EXPECT_EQ(BuildRemoteDesktopLaunch(c.ip, c.fullScreen, launch), c.ok) << c.ip;
    // For a refused address only the return value is checked, so the contents of launch.args are
    // left open.
    if (c.ok) {
      EXPECT_EQ(launch.args, c.args) << c.ip;
    }
  }
}

TEST(DeskRemoteLaunch, StartsTheClientWithoutWaitingForIt) {
  qmtest::TempDir dir("desk-rdp");
  const std::string script = (dir.path / "xfreerdp").string();
  const std::string record = (dir.path / "args.txt").string();
  {
    // The inner scope closes the stream, since Linux refuses to execute a file still open for
    // writing.
    std::ofstream out(script);
    // printf reuses its format per argument, so two arguments give two lines.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record << "\nsleep 2\n";
  }
  chmod(script.c_str(), 0755);
  setenv("QUELMORA_PROGRAM_XFREERDP", script.c_str(), 1);
  EXPECT_GT(StartRemoteDesktop("10.26.0.9", true), 32);
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return qmtest::ReadText(record) == "/v:10.26.0.9\n/f\n"; }))
      << qmtest::ReadText(record);
  // The variable still names the working script, so this 0 comes from the address.
  EXPECT_EQ(StartRemoteDesktop("not-an-address", false), 0);
  setenv("QUELMORA_PROGRAM_XFREERDP", (dir.path / "missing").c_str(), 1);
  EXPECT_EQ(StartRemoteDesktop("10.26.0.9", false), 2);
  unsetenv("QUELMORA_PROGRAM_XFREERDP");
}

}  // namespace
