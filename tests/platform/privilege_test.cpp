// The drop of a root process to its user with only CAP_NET_ADMIN, in a child process of the test: who it is
// afterwards, what its children get (the capability only when a spawn asks for it, and then with only PATH in the
// environment), the tun helper, and that it still counts as privileged for stand-ins and folder overrides.
#include "platform/privilege.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/known_folders.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "tests/support/common/proc_status.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/stand_ins_switch.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs body in a child that dropped to the user; the child's exit code (0 = every check held), or the failed
// step's number.
int InDroppedChild(uid_t uid, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    std::string error;
    if (!platform::DropToUserKeepingNetAdmin(uid, error)) {
      fprintf(stderr, "drop: %s\n", error.c_str());
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can drop to a user";
    nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    chmod(dir.path.c_str(), 0777);
    // Records who it ran as and its environment's size, into the file named by its argument.
    recorder = (dir.path / "record").string();
    std::ofstream(recorder) << "#!/bin/sh\n{ grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapAmb):' /proc/self/status;"
                               " echo \"Env: $(env | grep -cv '^PWD=\\|^SHLVL=\\|^_=')\"; } > \"$1\"\n";
    chmod(recorder.c_str(), 0755);
  }
  std::string Record(const std::string& name) { return Read((dir.path / name).string()); }

  qmtest::TempDir dir{"qm-privilege"};
  passwd* nobody = nullptr;
  std::string recorder;
};

TEST_F(PrivilegeTest, TheUserWithOnlyNetAdminAndChildrenGetItOnlyWhenAsked) {
  const std::string plain = (dir.path / "plain").string();
  const std::string admin = (dir.path / "admin").string();
  setenv("QM_PRIVILEGE_TEST_MARK", "kept in the console's environment", 1);
  const int rc = InDroppedChild(nobody->pw_uid, [&] {
    platform::CapabilitySets sets;
    if (!platform::ReadCapabilities(sets) || sets.permitted != 1u << 12 || sets.effective != 1u << 12 ||
        sets.inheritable != 0)
      return 1;
    if (getuid() != nobody->pw_uid || geteuid() != nobody->pw_uid || getgid() != nobody->pw_gid) return 2;
    if (!platform::IsPrivilegedProcess() || !platform::PassesNetAdminToChildren()) return 3;
    if (std::string(getenv("HOME") ? getenv("HOME") : "") != nobody->pw_dir) return 4;
    if (std::string(getenv("USER") ? getenv("USER") : "") != nobody->pw_name) return 5;
    platform::ProcessRequest request;
    request.program = recorder;
    request.args = {plain};
    platform::ProcessResult result;
    if (!platform::RunProcess(request, &result) || result.exitCode != 0) return 6;
    request.args = {admin};
    request.netAdmin = true;
    if (!platform::RunProcess(request, &result) || result.exitCode != 0) return 7;
    // The tun helper (the device is root's alone here) or the user's own open: a descriptor either way.
    int fd = platform::OpenTunDevice();
    struct stat st {};
    if (stat("/dev/net/tun", &st) == 0 && fd < 0) return 8;
    if (fd >= 0) close(fd);
    return 0;
  });
  unsetenv("QM_PRIVILEGE_TEST_MARK");
  ASSERT_EQ(rc, 0);
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  const std::string p = Record("plain"), a = Record("admin");
  for (const std::string* r : {&p, &a}) {
    EXPECT_EQ(qmtest::StatusTextField(*r, "Uid"), uid + " " + uid + " " + uid + " " + uid) << *r;
    EXPECT_EQ(qmtest::StatusTextField(*r, "Gid"), gid + " " + gid + " " + gid + " " + gid) << *r;
  }
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(qmtest::StatusTextField(p, set), "0000000000000000") << set;
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(qmtest::StatusTextField(a, set), "0000000000001000") << set;
  // The child with the capability sees PATH alone; the other one the console's whole environment.
  EXPECT_EQ(qmtest::StatusTextField(a, "Env"), "1");
  EXPECT_NE(qmtest::StatusTextField(p, "Env"), "1");
}

// A process that holds a capability is privileged: a stand-in or a folder override counts only under the test
// switch, as in root.
TEST_F(PrivilegeTest, TheDroppedCopyTakesStandInsOnlyUnderTheTestSwitch) {
  const std::string standIn = (dir.path / "ip").string();
  std::ofstream(standIn) << "#!/bin/sh\n";
  chmod(standIn.c_str(), 0755);
  setenv("QUELMORA_PROGRAM_IP", standIn.c_str(), 1);
  const std::string marker = qmtest::StandInsSwitchValue();
  const int rc = InDroppedChild(nobody->pw_uid, [&] {
    setenv(platform::kTestStandInsVariable, marker.c_str(), 1);
    if (platform::ProgramPath("ip") != standIn) return 1;
    unsetenv(platform::kTestStandInsVariable);
    if (!platform::ProgramPath("ip").empty()) return 2;
    return 0;
  });
  unsetenv("QUELMORA_PROGRAM_IP");
  EXPECT_EQ(rc, 0);
}

TEST_F(PrivilegeTest, PkexecUidNamesTheUserOnlyInRoot) {
  struct Row {
    const char* value;
    bool found;
    bool named;  // a caller other than root: one that is not found must not get root's copy
  };
  const std::string nobodyUid = std::to_string(nobody->pw_uid);
  uid_t unknown = 61400;
  while (getpwuid(unknown) != nullptr) ++unknown;
  const std::string unknownUid = std::to_string(unknown);
  const Row rows[] = {{nobodyUid.c_str(), true, true}, {unknownUid.c_str(), false, true}, {"0", false, false},
                      {"", false, true},  {"-1", false, true},  {"12x", false, true},  {"4294967295", false, true},
                      {"99999999999", false, true}};
  for (const Row& r : rows) {
    setenv("PKEXEC_UID", r.value, 1);
    uid_t uid = 0;
    EXPECT_EQ(platform::PkexecUser(uid), r.found) << r.value;
    EXPECT_EQ(platform::PkexecNamesACaller(), r.named) << r.value;
    if (r.found) {
      EXPECT_EQ(uid, nobody->pw_uid);
    }
  }
  unsetenv("PKEXEC_UID");
  EXPECT_FALSE(platform::PkexecNamesACaller());
  setenv("PKEXEC_UID", nobodyUid.c_str(), 1);
  EXPECT_EQ(InDroppedChild(nobody->pw_uid, [] {
              uid_t uid = 0;
              return platform::PkexecUser(uid) ? 1 : 0;
            }),
            0);
  unsetenv("PKEXEC_UID");
}

}  // namespace

namespace {

// The test switch holds only for the build's marker or a file like it that only root can have made; a root
// process takes no QUELMORA_* override without it.
TEST(TestSwitch, OnlyARootMadeMarkerTurnsItOnAndARootProcessTakesNoOverrideWithout) {
  if (geteuid() != 0) GTEST_SKIP() << "the marker is root's";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string build = qmtest::StandInsSwitchValue();
  ASSERT_FALSE(build.empty()) << "CTest names the build's marker";
  qmtest::TempDir tmp("qm-switch");
  chmod(tmp.path.c_str(), 0755);
  const std::string name = platform::kTestStandInsMarkerName, text = platform::kTestStandInsMarkerText;
  // A marker in its own folder below the temporary one, shaped by `shape` after it is written.
  int made = 0;
  auto marker = [&](const std::function<void(const fs::path& folder, const fs::path& file)>& shape,
                    const std::string& content = platform::kTestStandInsMarkerText,
                    const std::string& file = platform::kTestStandInsMarkerName) {
    const fs::path folder = tmp.path / std::to_string(++made);
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    std::ofstream(folder / file) << content;
    chmod((folder / file).c_str(), 0644);
    shape(folder, folder / file);
    return (folder / file).string();
  };
  auto none = [](const fs::path&, const fs::path&) {};
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directories(elsewhere);
  struct Row {
    const char* what;
    std::string value;
    bool on;
  };
  const Row rows[] = {
      {"the build's marker", build, true},
      {"a root-made copy", marker(none), true},
      {"unset", "", false},
      {"1", "1", false},
      {"a relative path", name, false},
      {"other text", marker(none, "1\n"), false},
      {"text and more", marker(none, text + "x"), false},
      {"another name", marker(none, text, "standins"), false},
      {"a user's file", marker([&](const fs::path&, const fs::path& f) { chown(f.c_str(), nobody->pw_uid, 0); }),
       false},
      {"writable to its group", marker([](const fs::path&, const fs::path& f) { chmod(f.c_str(), 0664); }), false},
      {"in a group-writable folder", marker([](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0775); }),
       false},
      {"in a user's folder",
       marker([&](const fs::path& d, const fs::path&) { chown(d.c_str(), nobody->pw_uid, nobody->pw_gid); }), false},
      {"a second name of root's marker",
       marker([&](const fs::path& d, const fs::path& f) { link(f.c_str(), (d / "other").c_str()); }), false},
      {"a link to root's marker", marker([&](const fs::path&, const fs::path& f) {
         fs::rename(f, elsewhere / "real");
         fs::create_symlink(elsewhere / "real", f);
       }),
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.value.empty()) unsetenv(platform::kTestStandInsVariable);
    else setenv(platform::kTestStandInsVariable, r.value.c_str(), 1);
    EXPECT_EQ(platform::TestStandInsEnabled(), r.on) << r.value;
    // A root process: a folder or controller override counts only with the switch on.
    setenv("QUELMORA_PROGRAMDATA", (tmp.path / "their-data").c_str(), 1);
    setenv("QUELMORA_CONTROLLER_URL", "https://their.example/", 1);
    EXPECT_EQ(platform::ProgramDataQuelmoraDir() == tmp.path / "their-data/Quelmora", r.on);
    EXPECT_EQ(platform::OverrideVariable("QUELMORA_CONTROLLER_URL") != nullptr, r.on);
  }
  unsetenv("QUELMORA_PROGRAMDATA");
  unsetenv("QUELMORA_CONTROLLER_URL");
  setenv(platform::kTestStandInsVariable, build.c_str(), 1);
}

}  // namespace
