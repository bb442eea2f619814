// Runs a program hidden (no shell, no terminal) and waits for its exit code within a time-out; RunHidden is the
// yes/no form the system's commands use.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

inline constexpr int kSpawnNull = -1;     // the standard stream goes to /dev/null
inline constexpr int kSpawnInherit = -2;  // the standard stream stays the caller's

enum class SpawnGroup { Inherit, OwnGroup, OwnSession };

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program, an absolute path; a relative one is refused
  int stdinFd = kSpawnNull;       // a descriptor, kSpawnNull or kSpawnInherit, for each standard stream
  int stdoutFd = kSpawnNull;
  int stderrFd = kSpawnNull;
  SpawnGroup group = SpawnGroup::Inherit;
  // The child configures the network: a process that holds CAP_NET_ADMIN without being root gives it to this
  // child alone (its inheritable and ambient sets, set between fork and exec, with only PATH in the environment);
  // a root process starts it as usual. Every other child gets no capability from a process that is not root.
  bool netAdmin = false;
};

// Starts the program with default signals and an empty mask, the standard streams as asked, no other descriptor,
// and returns at once. False when it cannot be started; error (when given) then says why, in English.
bool SpawnChild(const SpawnRequest& request, pid_t& pid, std::string* error = nullptr);

struct ProcessRequest {
  std::string program;            // absolute path; a relative one is refused
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  int timeoutMs = 15000;          // wait for the exit at most this long
  const std::string* input = nullptr;  // written to the child's standard input, then closed; null = /dev/null
  bool captureOutput = false;     // collect standard output and standard error (else /dev/null)
  bool netAdmin = false;          // as SpawnRequest::netAdmin
};

struct ProcessResult {
  bool started = false;   // the program could be started
  bool timedOut = false;  // still running when the time-out passed (it is left running and reaped later)
  int exitCode = -1;      // exit status; 128 + signal number when it was killed by a signal; -1 when unknown
  std::string output;     // standard output and standard error together, when captured
  std::string error;      // why it could not be started, or why its exit status is unknown, in English
};

// Starts the program and waits. Returns true when it started and exited within the time-out (whatever its exit
// code). A child still running at the time-out is not killed: it is handed to a reaper so it never stays a zombie.
// Output is read until the child has exited and the output is closed, but never past the time-out. In a process
// that ignores SIGCHLD the child's status cannot be learnt: it counts as ended with exit code -1.
bool RunProcess(const ProcessRequest& request, ProcessResult* result);

inline constexpr int kRunHiddenTimeoutMs = 15000;  // a command still running after this counts as failed

// Starts the program (absolute path, argument list, never a shell) with no terminal, optionally writing input to
// its standard input, and waits up to timeoutMs. True exactly when it ended in time with exit code 0; a program
// still running is left running (and reaped later).
bool RunHidden(const std::string& program, const std::vector<std::string>& args, const std::string* input = nullptr,
               int timeoutMs = kRunHiddenTimeoutMs, std::string* output = nullptr, bool netAdmin = false);

}  // namespace platform
