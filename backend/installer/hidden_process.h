// Runs a program hidden with an argument list (never a command line) and ends it when it overruns its limit.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace installer {

// Starts argv[0] (absolute path) with default signals and an empty mask, standard input on /dev/null, standard
// output on outFd (-1: /dev/null), standard error on /dev/null unless keepStderr, and no other descriptor.
// spawnFlags adds POSIX_SPAWN_SETPGROUP (a group of its own) or POSIX_SPAWN_SETSID (a session of its own).
bool SpawnHidden(const std::vector<std::string>& argv, int outFd, bool keepStderr, short spawnFlags, pid_t& pid);

// Starts the program (absolute path) with the arguments, standard streams on /dev/null, in a process group of
// its own, and waits up to timeoutMs. When the limit passes, the whole group is killed and the exit code is 1.
// Returns whether the program ended within the limit; exitCode is then its exit status (128 + signal when a
// signal ended it). When it cannot be started, false and exitCode is left as it was.
bool RunHiddenWait(const std::string& program, const std::vector<std::string>& args, int timeoutMs, int& exitCode);

}  // namespace installer
