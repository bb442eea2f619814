// An Xvfb server for one test: started on a free display (-displayfd), no TCP listener, stopped with the fixture.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/common/stack_dump.h"

extern char** environ;

namespace qmtest {

class Xvfb {
 public:
  // Starts "Xvfb -displayfd N -screen 0 <screen> -nolisten tcp -noreset"; false when it does not come up.
  bool Start(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive the exec in the child: duplicating it onto itself clears its close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    return true;
  }
  // An X server that does not end on SIGTERM prints its stacks and is killed.
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      EndWithin(pid_, 10000, "Xvfb " + display);
    }
  }
  std::string display;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qmtest
