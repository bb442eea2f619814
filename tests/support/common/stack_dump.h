// Hangs in tests show where they stand: every thread's stack of a process (gdb attached in batch mode), a bounded
// end for a started process that prints the stacks of it and its descendants before the kill, and a watch that
// prints this process's own stacks and aborts when a stretch of it (a teardown) overruns its bound.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qmtest {

inline constexpr int kStackDumpLimitMs = 60000;  // gdb on a loaded machine with many threads and symbols

// The text of every thread's backtrace in process pid, or a line saying why there is none.
inline std::string ThreadStacks(pid_t pid, int limitMs = kStackDumpLimitMs) {
  const char* gdb = "/usr/bin/gdb";
  if (access(gdb, X_OK) != 0) return "(no " + std::string(gdb) + ": sh scripts/setup installs it)\n";
  const std::string target = std::to_string(pid);
  std::vector<std::string> args = {gdb, "-nx", "-batch", "-p", target, "-ex", "set pagination off",
                                   "-ex", "info threads", "-ex", "thread apply all bt"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "(no pipe for gdb)\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  const int rc = posix_spawn(&child, gdb, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return "(gdb did not start)\n";
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      text += "\n(gdb did not finish within " + std::to_string(limitMs) + " ms)\n";
      kill(-child, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// The processes whose parent is pid, and theirs, nearest first.
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      if (p <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      all.emplace_back(p, static_cast<pid_t>(std::atol(stat.c_str() + close + 4)));  // ") S PPID"
    }
    closedir(d);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    std::vector<pid_t> next;
    for (const auto& [p, parent] : all) {
      for (pid_t q : parents) {
        if (parent == q) next.push_back(p);
      }
    }
    found.insert(found.end(), next.begin(), next.end());
    parents = std::move(next);
  }
  return found;
}

inline std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text.substr(0, 300);
}

// Prints to standard error the stacks of pid and of the processes it started, headed by what and the reason.
inline void PrintStacks(pid_t pid, const std::string& what, const std::string& reason) {
  std::vector<pid_t> targets = {pid};
  for (pid_t p : Descendants(pid)) targets.push_back(p);
  constexpr size_t kMaxProcesses = 16;
  if (targets.size() > kMaxProcesses) targets.resize(kMaxProcesses);
  for (pid_t p : targets) {
    const std::string head = "==== " + what + ": " + reason + "; every thread's stack of pid " + std::to_string(p) +
                             " [" + ProcessName(p) + "]\n";
    const std::string stacks = ThreadStacks(p);
    std::fwrite(head.data(), 1, head.size(), stderr);
    std::fwrite(stacks.data(), 1, stacks.size(), stderr);
    std::fflush(stderr);
  }
}

// Waits up to limitMs for the child pid to end: its exit code (128 + signal when killed), or -1 when it did not
// end in time, after its stacks were printed and it was killed and reaped. pump runs between looks (Qt's events).
template <typename Pump>
int EndWithin(pid_t pid, int limitMs, const std::string& what, Pump pump) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintStacks(pid, what, "did not end within " + std::to_string(limitMs) + " ms");
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}
inline int EndWithin(pid_t pid, int limitMs, const std::string& what) {
  return EndWithin(pid, limitMs, what, [] {});
}

// While it lives, a thread waits; if the bound passes first, this process's stacks are printed and it aborts, so a
// hang ends as a failure that says where it stood instead of as a kill at the runner's time-out.
class HangWatch {
 public:
  HangWatch(int limitMs, std::string what) : what_(std::move(what)) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // gdb, a child, may attach where ptrace is restricted
    thread_ = std::thread([this, limitMs] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return done_; })) return;
      lock.unlock();
      PrintStacks(getpid(), what_, "not done within " + std::to_string(limitMs) + " ms");
      std::abort();
    });
  }
  ~HangWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qmtest
