// Service state and start through a systemctl stand-in: the state table from canned `systemctl show` outputs,
// systemctl failures, and the start's enable, looks and error codes.
#include "backend/installer/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;
using installer::ServiceState;

namespace {

// Fixture for every test here: each test gets a temp folder of its own holding a fake systemctl.
// The tests steer the fake through files in that folder (canned output, unit state, switch files)
// and read back the calls it logged, so no real unit is touched.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemctl = qmtest::WriteSystemctl(dir.path);
    setenv("QUELMORA_PROGRAM_SYSTEMCTL", systemctl.c_str(), 1);
  }
  // The variable belongs to the whole process, so without this a later test would inherit a path
  // into this test's folder.
  void TearDown() override { unsetenv("QUELMORA_PROGRAM_SYSTEMCTL"); }
  // The log grows over a test, and the installer's own `show` queries land in it too. Tests
  // therefore search it for a substring, and loops delete it between cases.
  std::string Calls() { return qmtest::ReadText(dir.path / "systemctl.calls"); }

  qmtest::TempDir dir{"service-control"};
  fs::path systemctl;
};

TEST_F(ServiceControlTest, StateFromShowOutput) {
  struct Case {
    const char* show;
    int exitCode;
    ServiceState state;
    // The code handed back is systemctl's own exit status: 1 and 4 come through unchanged, while
    // output that cannot be understood with exit 0 gives Error with code 0.
    uint32_t code;
  };
  const Case cases[] = {
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", 0, ServiceState::NotInstalled, 0},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n", 0, ServiceState::Stopped, 0},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=enabled\n", 0, ServiceState::Stopped, 0},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=enabled\n", 0, ServiceState::StartPending, 0},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", 0, ServiceState::Running, 0},
      {"LoadState=loaded\nActiveState=reloading\nUnitFileState=static\n", 0, ServiceState::Running, 0},
      {"LoadState=loaded\nActiveState=deactivating\nUnitFileState=enabled\n", 0, ServiceState::StopPending, 0},
      // Disabled wins whatever runs.
      {"LoadState=loaded\nActiveState=active\nUnitFileState=disabled\n", 0, ServiceState::Disabled, 0},
      {"LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n", 0, ServiceState::Disabled, 0},
      // A state the table does not know (the paused states' counterpart) is an error without a code.
      {"LoadState=loaded\nActiveState=maintenance\nUnitFileState=enabled\n", 0, ServiceState::Error, 0},
      {"LoadState=bad-setting\nActiveState=inactive\nUnitFileState=enabled\n", 0, ServiceState::Error, 0},
      // Order and line ends do not matter; output that is not `show`'s is an error.
      {"UnitFileState=enabled\r\nActiveState=active\r\nLoadState=loaded\r\n", 0, ServiceState::Running, 0},
      {"garbage\n", 0, ServiceState::Error, 0},
      {"", 1, ServiceState::Error, 1},
      {"", 4, ServiceState::Error, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    qmtest::WriteText(dir.path / "show-output", c.show);
    qmtest::WriteText(dir.path / "show-exit", std::to_string(c.exitCode));
    // No case expects 99, so a query that leaves the code unwritten fails the check, even where 0
    // is expected.
    uint32_t code = 99;
    EXPECT_EQ(installer::QueryServiceState(&code), c.state);
    EXPECT_EQ(code, c.code);
  }
  // The table's answers are canned whatever is asked, so this is what pins the three properties
  // and the unit name in the real query.
  EXPECT_NE(Calls().find("show -p LoadState -p ActiveState -p UnitFileState quelmora.service"), std::string::npos);
}

TEST_F(ServiceControlTest, MissingSystemctlIsAnError) {
  // Replaces the path set in SetUp with one that does not exist, so launching the program itself
  // fails rather than the program reporting a failure.
  setenv("QUELMORA_PROGRAM_SYSTEMCTL", (dir.path / "no-such-program").c_str(), 1);
  uint32_t code = 0;
  EXPECT_EQ(installer::QueryServiceState(&code), ServiceState::Error);
  EXPECT_EQ(code, 2u);
  // The start reports the same code as the query when the program cannot be launched.
  EXPECT_FALSE(installer::StartBackgroundService(&code));
  EXPECT_EQ(code, 2u);
}

// A disabled unit is enabled before the start; a masked one (which reads as disabled and which systemd refuses to
// enable) is unmasked first.
TEST_F(ServiceControlTest, StartEnablesADisabledOrMaskedUnitThenStartsIt) {
  struct Case {
    const char* loadState;
    const char* unitFileState;
    // One unbroken run of log lines: it fixes the order of the calls and also fails if a `show`
    // comes between them.
    const char* calls;
  };
  const Case cases[] = {
      {"loaded", "disabled", "enable quelmora.service\nstart --no-block quelmora.service\n"},
      {"masked", "masked", "unmask quelmora.service\nenable quelmora.service\nstart --no-block quelmora.service\n"},
      {"masked", "masked-runtime",
       "unmask quelmora.service\nenable quelmora.service\nstart --no-block quelmora.service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unitFileState);
    // The two masked cases expect the same text, so a log left from the first would let the second
    // pass without any call.
    fs::remove(dir.path / "systemctl.calls");
    // The case before left the unit enabled and running, so all three properties are set again.
    qmtest::SetUnitState(dir.path, "LoadState", c.loadState);
    qmtest::SetUnitState(dir.path, "ActiveState", "inactive");
    qmtest::SetUnitState(dir.path, "UnitFileState", c.unitFileState);
    // A null code pointer is accepted when only the state is wanted.
    EXPECT_EQ(installer::QueryServiceState(nullptr), ServiceState::Disabled);
    uint32_t code = 99;
    EXPECT_TRUE(installer::StartBackgroundServiceWith(4, 10, &code));
    EXPECT_EQ(code, 0u);
    const std::string calls = Calls();
    EXPECT_NE(calls.find(c.calls), std::string::npos) << calls;
    EXPECT_EQ(qmtest::UnitState(dir.path, "UnitFileState"), "enabled");
    EXPECT_EQ(installer::QueryServiceState(nullptr), ServiceState::Running);
  }
}

TEST_F(ServiceControlTest, StartOutcomesAndCodes) {
  struct Case {
    const char* name;
    const char* activeState;
    const char* unitFileState;
    const char* flag;  // a stand-in switch file
    bool started;
    uint32_t code;
    bool enableCalled;
  };
  // The two never-runs rows differ only in the state before the start. An inactive unit that never
  // shows running fails with 1077; one already active still shows active when looked at, so the
  // start counts as done with code 0.
  const Case cases[] = {
      {"stopped unit starts", "inactive", "enabled", nullptr, true, 0, false},
      {"never comes up", "inactive", "enabled", "never-runs", false, 1077, false},
      {"already ran, then never shows running", "active", "enabled", "never-runs", true, 0, false},
      {"start refused", "inactive", "enabled", "start-fails", false, 5, false},
      {"enable refused", "inactive", "disabled", "enable-fails", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path / "systemctl.calls");
    // A switch is on for as long as its file exists, so never-runs would otherwise carry over into
    // the start-fails case.
    for (const char* f : {"never-runs", "start-fails", "enable-fails"}) fs::remove(dir.path / f);
    qmtest::SetUnitState(dir.path, "LoadState", "loaded");
    qmtest::SetUnitState(dir.path, "ActiveState", c.activeState);
    qmtest::SetUnitState(dir.path, "UnitFileState", c.unitFileState);
    if (c.flag) qmtest::WriteText(dir.path / c.flag, "");
    uint32_t code = 99;
    EXPECT_EQ(installer::StartBackgroundServiceWith(3, 10, &code), c.started);
    EXPECT_EQ(code, c.code);
    // The arguments of the `show` query do not contain "enable", so a match means an enable was
    // attempted. A refused attempt counts too, as the last row expects.
    EXPECT_EQ(Calls().find("enable") != std::string::npos, c.enableCalled);
  }
}

// The replacement script answers the first `show` with active and drops a marker file; each later
// `show` finds the marker and reports failed. Other verbs do nothing and exit 0, so the start
// itself succeeds. Having been active beforehand is what makes the code 1056 here, where a unit
// that was inactive and never came up gives 1077.
TEST_F(ServiceControlTest, AlreadyRunningUnitThatStopsShowingRunningGives1056) {
  qmtest::SetUnitState(dir.path, "LoadState", "loaded");
  qmtest::SetUnitState(dir.path, "ActiveState", "active");
  qmtest::SetUnitState(dir.path, "UnitFileState", "enabled");
  // The start leaves it as it is; then it goes down before the first look.
  qmtest::WriteExecutable(dir.path / "systemctl", "#!/bin/sh\nD='" + dir.path.string() + "'\n"
                          "case \"$1\" in show) if [ -f \"$D/looked\" ]; then echo LoadState=loaded; "
                          "echo ActiveState=failed; else : > \"$D/looked\"; echo LoadState=loaded; "
                          "echo ActiveState=active; fi; echo UnitFileState=enabled ;; esac\nexit 0\n");
  uint32_t code = 0;
  EXPECT_FALSE(installer::StartBackgroundServiceWith(3, 10, &code));
  EXPECT_EQ(code, 1056u);
}

TEST_F(ServiceControlTest, NotInstalledDoesNotStart) {
  uint32_t code = 0;
  EXPECT_FALSE(installer::StartBackgroundServiceWith(3, 10, &code));
  EXPECT_EQ(code, 1060u);
  EXPECT_EQ(Calls().find("start"), std::string::npos);
}

}  // namespace
