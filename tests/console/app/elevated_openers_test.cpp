// Every program the console starts for the user, started from an elevated copy (root with PKEXEC_UID naming the
// user, as pkexec leaves it): stand-ins first on PATH and in the program table record who they run as, and each
// runs as the user (uid, gid, groups), in the user's session, with no capability at all.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/proc_status.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/xvfb.h"
#include "tests/support/common/stand_ins_switch.h"

namespace fs = std::filesystem;

namespace {

// Runs the elevated copy with one action and returns its exit code.
int RunCopy(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> argv = {QM_ELEVATED_ACTIONS};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (std::string& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Stand-ins first on PATH and in the program table that record who runs them, a display, a received file, and the
// environment pkexec leaves an elevated copy (PKEXEC_UID set by each test).
class ElevatedOpeners : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "an elevated copy is root";
    nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    chmod(dir.path.c_str(), 0755);
    for (const fs::path& d : {bin, marks, received}) fs::create_directories(d);
    chmod(marks.c_str(), 0777);
    const std::string recorder =
        "#!/bin/sh\n{ echo \"Call: $(basename \"$0\") $*\"; grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapAmb):' "
        "/proc/self/status; echo \"Home: $HOME\"; echo \"User: $USER\"; } > '" + marks.string() + "'/record.$$\n";
    for (const char* program : {"xdg-open", "x-terminal-emulator", "xfreerdp", "systemctl"}) {
      qmtest::WriteExecutable(bin / program, recorder);
    }
    // The desktop's openers need a real display: the offscreen platform opens nothing.
    ASSERT_TRUE(xvfb.Start("640x480x24"));
    qmtest::WriteText(file, "content from another member\n");
  }

  std::vector<std::string> Env(const std::string& pkexecUid) const {
    return {"PKEXEC_UID=" + pkexecUid, "HOME=/root", "USER=root", "LOGNAME=root",
            "PATH=" + bin.string() + ":/usr/bin:/bin", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display,
            qmtest::StandInsSwitch(),
            "QUELMORA_PROGRAM_X_TERMINAL_EMULATOR=" + (bin / "x-terminal-emulator").string(),
            "QUELMORA_PROGRAM_XFREERDP=" + (bin / "xfreerdp").string(),
            "QUELMORA_PROGRAM_SYSTEMCTL=" + (bin / "systemctl").string()};
  }

  // The first record a stand-in left, waited for up to the bound; empty when none came.
  std::string Record(int waitMs) const {
    std::string record;
    qmtest::WaitFor(waitMs, [&] {
      for (const auto& e : fs::directory_iterator(marks)) {
        record = qmtest::ReadText(e.path());
        if (record.find("\nUser: ") != std::string::npos) return true;
      }
      record.clear();
      return false;
    });
    return record;
  }

  void ClearRecords() const {
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
  }

  const passwd* nobody = nullptr;
  qmtest::TempDir dir{"qm-openers"};
  const fs::path bin = dir.path / "bin", marks = dir.path / "marks", received = dir.path / "received";
  const fs::path file = received / "报告 from a member.txt";
  qmtest::Xvfb xvfb;
};

TEST_F(ElevatedOpeners, EachRunsAsTheUserWithNoCapabilities) {
  const std::vector<std::string> env = Env(std::to_string(nobody->pw_uid));

  int count = 64;
  std::vector<gid_t> groups(64);
  getgrouplist(nobody->pw_name, nobody->pw_gid, groups.data(), &count);
  std::string groupText;
  for (int i = 0; i < count; ++i) groupText += (i ? " " : "") + std::to_string(groups[static_cast<size_t>(i)]);
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);

  struct Action {
    const char* what;
    std::vector<std::string> args;
    std::string call;  // how the recorded program was called
  };
  const std::vector<Action> actions = {
      {"open a received file", {"open", file.string()}, "xdg-open file://" + received.string() + "/"},
      {"show it in its folder", {"folder", file.string()}, "xdg-open file://" + received.string()},
      {"a member's NAS page", {"url", "http://10.147.31.7:19980/"}, "xdg-open http://10.147.31.7:19980/"},
      {"the services manager", {"terminal", "-"},
       "x-terminal-emulator -e " + (bin / "systemctl").string() + " status quelmora.service"},
      {"remote desktop", {"rdp", "10.147.31.7"}, "xfreerdp /v:10.147.31.7"},
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.what);
    ClearRecords();
    ASSERT_EQ(RunCopy(action.args, env), 0);
    const std::string record = Record(10000);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(qmtest::StatusTextField(record, "Call").rfind(action.call, 0), 0u) << record;
    EXPECT_EQ(qmtest::StatusTextField(record, "Uid"), uid + " " + uid + " " + uid + " " + uid) << record;
    EXPECT_EQ(qmtest::StatusTextField(record, "Gid"), gid + " " + gid + " " + gid + " " + gid) << record;
    EXPECT_EQ(qmtest::StatusTextField(record, "Groups"), groupText) << record;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(qmtest::StatusTextField(record, set), "0000000000000000") << set << "\n" << record;
    }
    EXPECT_EQ(qmtest::StatusTextField(record, "Home"), nobody->pw_dir) << record;
    EXPECT_EQ(qmtest::StatusTextField(record, "User"), nobody->pw_name) << record;
  }
}

// A prompt whose caller has no password entry on this machine (or a PKEXEC_UID that is no user id) gets no copy:
// it ends before it starts anything, rather than going on as root.
TEST_F(ElevatedOpeners, ACallerThisMachineCannotNameGetsNoCopy) {
  uid_t unknown = 61400;
  while (getpwuid(unknown) != nullptr) ++unknown;
  for (const std::string& value : {std::to_string(unknown), std::string("12x"), std::string("-1"), std::string()}) {
    SCOPED_TRACE("PKEXEC_UID=" + value);
    ClearRecords();
    EXPECT_EQ(RunCopy({"url", "http://10.147.31.7:19980/"}, Env(value)), 3);
    EXPECT_EQ(Record(1500), "");
  }
}
