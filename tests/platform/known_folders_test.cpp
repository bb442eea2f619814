// Known folders follow their overrides and the XDG variables.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
