// Process runner on posix_spawn: argument list, pipes for input and output, a bounded wait, and a reaper thread
// for children that outlive their time-out.
#include "platform/process_runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/privilege.h"

extern char** environ;

namespace platform {
namespace {

// Children abandoned at their time-out; waited for in the background so none stays a zombie.
class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(pid);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      for (size_t i = 0; i < pending_.size();) {
        pid_t r = waitpid(pending_[i], nullptr, WNOHANG);
        if (r == pending_[i] || (r < 0 && errno == ECHILD)) {
          pending_.erase(pending_.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      if (pending_.empty()) {
        cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<pid_t> pending_;
  bool stop_ = false;
  std::thread thread_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The environment of a child that gets CAP_NET_ADMIN: nothing of this process's own beyond the fixed PATH.
char kNetAdminPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// fork and exec for a child that alone gets CAP_NET_ADMIN: between the two only system calls run (the other
// threads' locks are not this child's), and the capability reaches the program through the child's inheritable
// and ambient sets, which this process never has.
bool SpawnWithNetAdmin(const SpawnRequest& request, pid_t& pid, std::string* error) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &header, caps) != 0) {
    if (error) *error = std::string("cannot read the capabilities: ") + std::strerror(errno);
    return false;
  }
  caps[0].inheritable |= 1u << kCapNetAdmin;
  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {kNetAdminPath, nullptr};
  const int streams[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe failed: ") + std::strerror(errno);
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    if (error) *error = std::string("fork failed: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (request.group == SpawnGroup::OwnGroup) setpgid(0, 0);
    if (request.group == SpawnGroup::OwnSession) setsid();
    // Move the report pipe above the standard streams before they are replaced.
    int out = report[1];
    if (out < 3) out = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    int fds[3];
    for (int target = 0; target < 3; ++target) {
      fds[target] = streams[target];
      if (streams[target] >= 0 && streams[target] < 3) fds[target] = fcntl(streams[target], F_DUPFD_CLOEXEC, 3);
    }
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0) {
        dup2(fds[target], target);
      } else if (fds[target] == kSpawnNull) {
        int null = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != target) {
          dup2(null, target);
          close(null);
        }
      }
    }
    if (out > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(out - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0u, 0u);
    int err = 0;
    if (syscall(SYS_capset, &header, caps) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kCapNetAdmin, 0, 0) != 0) {
      err = errno;
    } else {
      execve(argv[0], argv.data(), envp);
      err = errno;
    }
    ssize_t ignored = write(out, &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child never reached the program: collect it now, as posix_spawn would have.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (error) *error = "cannot start " + request.argv[0] + ": " + std::strerror(err);
    return false;
  }
  pid = child;
  return true;
}

}  // namespace

bool SpawnChild(const SpawnRequest& request, pid_t& pid, std::string* error) {
  if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/') {
    if (error) *error = "program path is not absolute: " + (request.argv.empty() ? std::string() : request.argv[0]);
    return false;
  }
  if (request.netAdmin && PassesNetAdminToChildren()) return SpawnWithNetAdmin(request, pid, error);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else if (streams[target] == kSpawnNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Nothing but the three standard descriptors reaches the child, whatever the host process left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, whatever the caller's threads block.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.group == SpawnGroup::OwnGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (request.group == SpawnGroup::OwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid, request.argv[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 && error) *error = "cannot start " + request.argv[0] + ": " + std::strerror(rc);
  return rc == 0;
}

bool RunProcess(const ProcessRequest& request, ProcessResult* result) {
  ProcessResult local;
  ProcessResult& res = result ? *result : local;
  res = ProcessResult{};
  if (request.program.empty() || request.program[0] != '/') {
    res.error = "program path is not absolute: " + request.program;
    return false;
  }

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (request.input && pipe2(inPipe, O_CLOEXEC) != 0) {
    res.error = std::string("pipe failed: ") + std::strerror(errno);
    return false;
  }
  if (request.captureOutput && pipe2(outPipe, O_CLOEXEC) != 0) {
    res.error = std::string("pipe failed: ") + std::strerror(errno);
    CloseFd(inPipe[0]);
    CloseFd(inPipe[1]);
    return false;
  }

  SpawnRequest spawn;
  spawn.argv.push_back(request.program);
  spawn.argv.insert(spawn.argv.end(), request.args.begin(), request.args.end());
  if (request.input) spawn.stdinFd = inPipe[0];
  if (request.captureOutput) spawn.stdoutFd = spawn.stderrFd = outPipe[1];
  spawn.netAdmin = request.netAdmin;
  pid_t pid = -1;
  std::string spawnError;
  const bool spawned = SpawnChild(spawn, pid, &spawnError);
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  if (!spawned) {
    res.error = spawnError;
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    return false;
  }
  res.started = true;

  // A child that exits without reading all of its input turns our pipe write into EPIPE, and the SIGPIPE that
  // comes with it is directed at this thread: keep it blocked while writing and take a pending one back after.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  bool maskedPipe = request.input && pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) == 0;

  size_t inputOffset = 0;
  if (request.input && request.input->empty()) CloseFd(inPipe[1]);
  if (inPipe[1] >= 0) fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  const uint64_t deadline = MonotonicNs() / 1000000 + static_cast<uint64_t>(request.timeoutMs > 0 ? request.timeoutMs : 0);
  bool exited = false;
  bool statusLost = false;
  int status = 0;
  char buf[4096];
  for (;;) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno == ECHILD) {
        // A host that ignores SIGCHLD has the kernel reap its children at once: the child has ended, but its
        // exit status is gone.
        exited = true;
        statusLost = true;
      }
    }
    if (exited && outPipe[0] < 0) break;
    // The deadline also bounds the reading after the exit: a grandchild may hold the output open and write on.
    uint64_t now = MonotonicNs() / 1000000;
    if (now >= deadline) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    if (outPipe[0] >= 0) fds[n++] = {outPipe[0], POLLIN, 0};
    // Short poll slices: the exit is noticed through waitpid, not through the pipes (a grandchild may hold them).
    int waitMs = static_cast<int>(std::min<uint64_t>(deadline - now, exited ? 50 : 20));
    if (n == 0) {
      usleep(static_cast<useconds_t>(waitMs) * 1000);
      continue;
    }
    int pr = poll(fds, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (exited && pr == 0) break;  // exited and nothing more to read right now
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].fd == inPipe[1] && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t wr = write(inPipe[1], request.input->data() + inputOffset, request.input->size() - inputOffset);
        if (wr > 0) inputOffset += static_cast<size_t>(wr);
        if (wr < 0 && errno != EAGAIN && errno != EINTR) inputOffset = request.input->size();
        if (inputOffset >= request.input->size()) CloseFd(inPipe[1]);
      } else if (fds[i].fd == outPipe[0] && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) {
        ssize_t rd = read(outPipe[0], buf, sizeof buf);
        if (rd > 0) {
          if (res.output.size() < (1u << 20)) res.output.append(buf, static_cast<size_t>(rd));
        } else if (rd == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseFd(outPipe[0]);
        }
      }
    }
  }
  CloseFd(inPipe[1]);
  CloseFd(outPipe[0]);
  if (maskedPipe) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  if (!exited) {
    res.timedOut = true;
    TheReaper().Add(pid);
    return false;
  }
  if (statusLost) {
    res.exitCode = -1;
    res.error = "exit status of " + request.program + " unavailable: SIGCHLD is ignored in this process";
    return true;
  }
  res.exitCode = DecodeStatus(status);
  return true;
}

bool RunHidden(const std::string& program, const std::vector<std::string>& args, const std::string* input,
               int timeoutMs, std::string* output, bool netAdmin) {
  ProcessRequest request;
  request.program = program;
  request.args = args;
  request.timeoutMs = timeoutMs;
  request.input = input;
  request.captureOutput = output != nullptr;
  request.netAdmin = netAdmin;
  ProcessResult result;
  bool ended = RunProcess(request, &result);
  if (output) *output = result.output;
  return ended && result.started && !result.timedOut && result.exitCode == 0;
}

}  // namespace platform
