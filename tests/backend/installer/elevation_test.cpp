// The pkexec relaunch against pkexec stand-ins: a dismissed or refused prompt, an accepted one with the display
// kept and the handshake read, a copy that never announces itself, and no pkexec at all.
#include "backend/installer/elevation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker = dir.path / "marker";
    setenv("DISPLAY", ":77", 1);
    setenv("XAUTHORITY", "/tmp/xauth-of-the-user", 1);
  }
  void TearDown() override { unsetenv("QUELMORA_PROGRAM_PKEXEC"); }
  // A pkexec stand-in that records its arguments and then runs the script's tail.
  void Pkexec(const std::string& tail) {
    const fs::path path = dir.path / "pkexec";
    qmtest::WriteExecutable(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path / "pkexec.args").string() +
                                      "'\n" + tail + "\n");
    setenv("QUELMORA_PROGRAM_PKEXEC", path.c_str(), 1);
  }
  bool Relaunch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {marker.string(), "--install-service", "--elevated"};
    args.insert(args.end(), extra.begin(), extra.end());
    return installer::RelaunchElevatedProgram(QM_ELEVATED_CHILD, args);
  }

  qmtest::TempDir dir{"elevation"};
  fs::path marker;
};

TEST_F(ElevationTest, DismissedOrRefusedPromptIsARefusal) {
  for (const char* code : {"126", "127"}) {
    SCOPED_TRACE(code);
    Pkexec(std::string("exit ") + code);
    EXPECT_FALSE(Relaunch());
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(ElevationTest, AcceptedPromptRunsTheCopyWithTheDisplay) {
  Pkexec("exec \"$@\"");
  ASSERT_TRUE(Relaunch());
  // The copy runs on after the handshake and is not ended by writing to its standard output.
  ASSERT_TRUE(qmtest::WaitFor(5000, [&] { return qmtest::ReadText(marker).find('\n') != std::string::npos; }));
  EXPECT_EQ(qmtest::ReadText(marker), "uid=" + std::to_string(getuid()) + " --install-service --elevated\n");
  EXPECT_EQ(qmtest::ReadText(dir.path / "pkexec.args"),
            "/usr/bin/env\nDISPLAY=:77\nXAUTHORITY=/tmp/xauth-of-the-user\n" + std::string(QM_ELEVATED_CHILD) +
                "\n" + marker.string() + "\n--install-service\n--elevated\n");
}

TEST_F(ElevationTest, CopyThatNeverAnnouncesItselfIsNotAnAcceptance) {
  Pkexec("exec \"$@\"");
  EXPECT_FALSE(Relaunch({"--no-announce"}));
  // It did run to its end before the relaunch gave up on it.
  EXPECT_NE(qmtest::ReadText(marker).find("--no-announce"), std::string::npos);
}

TEST_F(ElevationTest, NoPkexecNoRelaunch) {
  setenv("QUELMORA_PROGRAM_PKEXEC", (dir.path / "missing").c_str(), 1);
  EXPECT_FALSE(Relaunch());
  unsetenv("DISPLAY");
  unsetenv("XAUTHORITY");
  EXPECT_FALSE(Relaunch());
}

TEST(InstallingUserTest, PkexecUidNamesTheUser) {
  setenv("PKEXEC_UID", "65534", 1);
  installer::InstallingUser user;
  ASSERT_TRUE(installer::FindInstallingUser(user));
  EXPECT_EQ(user.uid, 65534u);
  EXPECT_FALSE(user.name.empty());
  for (const char* bad : {"abc", "12x", "-1", "99999999999"}) {
    setenv("PKEXEC_UID", bad, 1);
    EXPECT_FALSE(installer::FindInstallingUser(user)) << bad;
  }
  unsetenv("PKEXEC_UID");
  ASSERT_TRUE(installer::FindInstallingUser(user));
  EXPECT_EQ(user.uid, getuid());
}

}  // namespace
