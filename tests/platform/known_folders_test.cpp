// Known folders follow their overrides and the XDG variables, and an elevated copy finds the invoking user's.
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TEST(KnownFolders, OverridesAndXdg) {
  setenv("QUELMORA_APPDATA", "/tmp/qm-app", 1);
  setenv("QUELMORA_LOCALAPPDATA", "/tmp/qm-local", 1);
  setenv("QUELMORA_PROGRAMDATA", "/tmp/qm-prog", 1);
  setenv("TMPDIR", "/tmp/qm-tmp", 1);
  EXPECT_EQ(platform::AppDataDir(), "/tmp/qm-app");
  EXPECT_EQ(platform::LocalAppDataDir(), "/tmp/qm-local");
  EXPECT_EQ(platform::ProgramDataQuelmoraDir(), "/tmp/qm-prog/Quelmora");
  EXPECT_EQ(platform::TempDir(), "/tmp/qm-tmp");

  unsetenv("QUELMORA_APPDATA");
  unsetenv("QUELMORA_LOCALAPPDATA");
  unsetenv("QUELMORA_PROGRAMDATA");
  unsetenv("TMPDIR");
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(platform::AppDataDir(), "/xdg/config");
  EXPECT_EQ(platform::LocalAppDataDir(), "/home/someone/.local/share");
  EXPECT_EQ(platform::ProgramDataQuelmoraDir(), "/var/lib/quelmora");
  EXPECT_EQ(platform::StateQuelmoraDir(), "/home/someone/.local/state/Quelmora");
  EXPECT_EQ(platform::TempDir(), "/tmp");
  EXPECT_EQ(platform::ProgramFilesDir(), "/opt/quelmora");
  setenv("XDG_CONFIG_HOME", "", 1);  // empty counts as unset
  EXPECT_EQ(platform::AppDataDir(), "/home/someone/.config");
}

namespace {

struct PkexecRow {
  const char* value;  // PKEXEC_UID
  bool names;         // names the test user
};

// The elevated copy resolves the invoking user's folders from PKEXEC_UID, whatever HOME and the XDG variables of
// root say; a value that names no user leaves them as they are.
TEST(KnownFolders, AnElevatedCopyResolvesTheInvokingUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "only a process running as root reads PKEXEC_UID";
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir;
  const std::string uid = std::to_string(pw->pw_uid);
  unsetenv("QUELMORA_APPDATA");
  unsetenv("QUELMORA_LOCALAPPDATA");
  setenv("HOME", "/root", 1);
  setenv("XDG_CONFIG_HOME", "/root/.config-xdg", 1);
  setenv("XDG_DATA_HOME", "/root/.data-xdg", 1);
  setenv("XDG_STATE_HOME", "/root/.state-xdg", 1);
  setenv("XDG_DOCUMENTS_DIR", "/root/Docs", 1);
  const PkexecRow rows[] = {
      {uid.c_str(), true},  {"abc", false}, {"-1", false},         {"", false},
      {"12x", false},       {" 65534", false}, {"4294967295", false}, {"99999999999999999999", false},
  };
  for (const PkexecRow& r : rows) {
    setenv("PKEXEC_UID", r.value, 1);
    if (r.names) {
      EXPECT_EQ(platform::HomeDir(), home) << r.value;
      EXPECT_EQ(platform::AppDataDir(), home + "/.config") << r.value;
      EXPECT_EQ(platform::LocalAppDataDir(), home + "/.local/share") << r.value;
      EXPECT_EQ(platform::StateQuelmoraDir(), home + "/.local/state/Quelmora") << r.value;
      EXPECT_EQ(platform::DocumentsDir(), home + "/Documents") << r.value;
    } else {
      EXPECT_EQ(platform::HomeDir(), "/root") << r.value;
      EXPECT_EQ(platform::AppDataDir(), "/root/.config-xdg") << r.value;
      EXPECT_EQ(platform::DocumentsDir(), "/root/Docs") << r.value;
    }
  }
  // The test overrides still come first.
  setenv("PKEXEC_UID", uid.c_str(), 1);
  setenv("QUELMORA_APPDATA", "/tmp/qm-app", 1);
  EXPECT_EQ(platform::AppDataDir(), "/tmp/qm-app");
  unsetenv("QUELMORA_APPDATA");

  // A process that is not root ignores the variable: it was not elevated, whatever its environment claims.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
    setenv("PKEXEC_UID", "0", 1);
    setenv("HOME", "/home/plain", 1);
    _exit(platform::HomeDir() == "/home/plain" && platform::AppDataDir() == "/root/.config-xdg" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unsetenv("PKEXEC_UID");
}

}  // namespace
