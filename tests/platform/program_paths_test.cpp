// The program table: fixed folders, and stand-ins that a privileged process takes only under the test switch and
// only when no one but root could have put them there.
#include "platform/program_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include "tests/support/common/stand_ins_switch.h"

namespace {

std::string MakeStandIn(const std::string& dir, const std::string& name, mode_t mode) {
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(write(fd, "#!/bin/sh\nexit 0\n", 17), 17);
    close(fd);
  }
  chmod(path.c_str(), mode);
  return path;
}

TEST(ProgramPaths, StandInsInAPrivilegedProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule for privileged processes needs root";
  char dir[] = "/tmp/qm-standin-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0755);
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string rootOwned = MakeStandIn(dir, "nft-root", 0755);
  const std::string groupWritable = MakeStandIn(dir, "nft-group", 0775);
  const std::string othersWritable = MakeStandIn(dir, "nft-others", 0757);
  const std::string userOwned = MakeStandIn(dir, "nft-user", 0755);
  ASSERT_EQ(chown(userOwned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string link = std::string(dir) + "/nft-link";
  ASSERT_EQ(symlink(userOwned.c_str(), link.c_str()), 0);
  const std::string switchText = qmtest::StandInsSwitchValue();
  const char* const marker = switchText.c_str();
  struct Row {
    const char* testSwitch;  // null: unset
    std::string standIn;
    std::string expected;
  };
  const Row rows[] = {
      {nullptr, rootOwned, ""},  // outside tests: refused, and not replaced by the real program
      {"0", rootOwned, ""},
      {"1", rootOwned, ""},  // the switch is the build's marker, not a value anyone could set
      {marker, rootOwned, rootOwned},
      {marker, groupWritable, ""},
      {marker, othersWritable, ""},
      {marker, userOwned, ""},
      {marker, link, ""},         // judged by what it leads to
      {marker, dir, ""},          // no regular file
      {marker, std::string(dir) + "/missing", ""},
  };
  for (const Row& r : rows) {
    if (r.testSwitch) {
      setenv(platform::kTestStandInsVariable, r.testSwitch, 1);
    } else {
      unsetenv(platform::kTestStandInsVariable);
    }
    setenv("QUELMORA_PROGRAM_NFT", r.standIn.c_str(), 1);
    EXPECT_EQ(platform::ProgramPath("nft"), r.expected) << r.standIn << " switch " << (r.testSwitch ? r.testSwitch : "-");
  }
  unsetenv("QUELMORA_PROGRAM_NFT");

  // A process without privileges takes any absolute stand-in, switch or not: it can run that file itself anyway.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    unsetenv(platform::kTestStandInsVariable);
    setenv("QUELMORA_PROGRAM_NFT", userOwned.c_str(), 1);
    _exit(platform::ProgramPath("nft") == userOwned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  setenv(platform::kTestStandInsVariable, marker, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
