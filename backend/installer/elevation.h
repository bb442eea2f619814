// Administrator rights: the elevation test, the relaunch through pkexec with its standard-output handshake, and
// the user on whose behalf an elevated copy acts.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace installer {

// The process runs with root's rights (effective uid 0).
bool IsProcessElevated();

// Starts the own executable through pkexec with these blank-separated switches (DISPLAY and XAUTHORITY kept), and
// waits until the elevated copy announces itself (true) or pkexec ends before that (false: the prompt was
// dismissed or refused, exit 126 or 127, or the start failed). The elevated copy then runs on by itself.
bool RelaunchElevated(const std::string& arguments);
// The same for any program and argument list.
bool RelaunchElevatedProgram(const std::string& program, const std::vector<std::string>& args);

// Called first by a copy started with "--elevated": writes the handshake line to standard output and then points
// standard output at /dev/null, so that the relauncher can close its end.
void AnnounceElevatedStart();

struct InstallingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The user this process acts for: in a root process the one that pkexec names (PKEXEC_UID), else the real user. False when that
// user has no entry in the password database.
bool FindInstallingUser(InstallingUser& user);

}  // namespace installer
