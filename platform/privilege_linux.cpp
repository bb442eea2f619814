// Privileges on Linux: credentials, capability sets through capget/capset, and the drop of an elevated copy to its
// user with the tun helper beside it.
#include "platform/privilege.h"
#include "platform/root_append.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Decides how privileged the process is, gates environment overrides on that, and turns a root
// process into an ordinary user that keeps one capability. DropToUserKeepingNetAdmin does its work
// in a fixed order: look up the user, fork the tun helper while still root, change groups and ids,
// cut the capabilities, read the result back, then set the session environment. The helper's
// socket stays in g_tunHelper, which OpenTunDevice later reads under g_tunHelperMutex to choose
// between asking the helper and opening the device itself. Capability sets belong to a thread, so
// the drop has to come before other threads start.
constexpr const char* kTunPath = "/dev/net/tun";
constexpr int kCapDacOverride = 1;

uint64_t Bit(int cap) { return uint64_t{1} << cap; }

// Version 3 of the kernel interface splits each 64-bit set into two 32-bit words, low word first,
// and pid 0 in the header means the calling thread. Capability 12 is therefore bit 12 of data[0],
// value 0x1000, while number 32 would be bit 0 of data[1].
bool GetCaps(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  sets.permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  sets.effective = data[0].effective | (uint64_t{data[1].effective} << 32);
  sets.inheritable = data[0].inheritable | (uint64_t{data[1].inheritable} << 32);
  return true;
}

bool SetCaps(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].permitted = static_cast<uint32_t>(sets.permitted);
  data[1].permitted = static_cast<uint32_t>(sets.permitted >> 32);
  data[0].effective = static_cast<uint32_t>(sets.effective);
  data[1].effective = static_cast<uint32_t>(sets.effective >> 32);
  data[0].inheritable = static_cast<uint32_t>(sets.inheritable);
  data[1].inheritable = static_cast<uint32_t>(sets.inheritable >> 32);
  return syscall(SYS_capset, &header, data) == 0;
}

// The text comes from errno, so call this right after the failing step. Callers whose check is not
// a system call set errno themselves first.
bool Fail(std::string& error, const char* step) {
  error = std::string(step) + ": " + std::strerror(errno);
  return false;
}

// The descriptor of the helper that opens /dev/net/tun for a process that became its user; -1 without one.
int g_tunHelper = -1;
std::mutex g_tunHelperMutex;

// The payload is always the int err, so a reply has the same size whether or not the open worked.
// A descriptor is attached only when fd is valid, and the receiver gets its own duplicate, which
// lets the helper close its copy straight after.
bool SendFd(int sock, int fd, int err) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof err};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof err);
}

// The helper's whole life: one descriptor of /dev/net/tun for every byte asked, until the console is gone. It
// keeps root's uid (so the user cannot trace it) but no capability except the one that opens the device, and
// never executes anything.
[[noreturn]] void RunTunHelper(int sock, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl above would never trigger the signal, so its pid, taken
  // before the fork, is compared once the request is in place.
  if (getppid() != parent) _exit(0);
  int null = open("/dev/null", O_RDWR);
  for (int target = 0; target < 3 && null >= 0; ++target) dup2(null, target);
  // Two ranges close everything except the standard streams and sock. With sock 5 they are 3 to 4
  // and 6 upwards; with sock 3 the first range would be empty, so it is skipped.
  if (sock > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(sock - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0u, 0u);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  CapabilitySets only;
  only.permitted = only.effective = Bit(kCapDacOverride);
  if (!SetCaps(only)) _exit(1);
  for (;;) {
    char request = 0;
    ssize_t n = recv(sock, &request, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the other end of the socket is closed everywhere, so no request can come any more
    // and the helper ends.
    if (n <= 0) _exit(0);
    int fd = open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    const int err = fd < 0 ? errno : 0;
    if (!SendFd(sock, fd, err)) _exit(0);
    if (fd >= 0) close(fd);
  }
}

// The user may open the device with its own rights.
bool UserMayOpenTun(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  struct stat st {};
  if (stat(kTunPath, &st) != 0) return true;  // missing: the open says so, with or without a helper
  const mode_t rw = S_IRUSR | S_IWUSR;
  if (st.st_uid == uid) return (st.st_mode & rw) == rw;
  bool member = st.st_gid == gid;
  for (gid_t g : groups) member = member || g == st.st_gid;
  if (member) return ((st.st_mode >> 3) & rw) == rw;
  return ((st.st_mode >> 6) & rw) == rw;
}

void SetOrUnset(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

// lstat makes a symbolic link fail the folder test even when it points to a good folder. Any group
// or other permission bit also fails: mode 0700 passes, 0750 does not.
bool OwnedFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 0077) == 0;
}

// The session of the user: who they are from the password database, their runtime folder and session bus when
// those are theirs.
void SetSessionEnvironment(uid_t uid, const passwd& pw) {
  setenv("HOME", pw.pw_dir ? pw.pw_dir : "/", 1);
  setenv("USER", pw.pw_name, 1);
  setenv("LOGNAME", pw.pw_name, 1);
  setenv("SHELL", pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh", 1);
  const char* given = std::getenv("XDG_RUNTIME_DIR");
  std::string runtime = given ? given : "";
  // The inherited value is kept only if it passes the ownership test. Otherwise the usual place is
  // tried, /run/user/1000 for uid 1000, and if that fails too the variable is removed rather than
  // left pointing at another user's folder.
  if (!OwnedFolder(runtime, uid)) runtime = "/run/user/" + std::to_string(uid);
  if (!OwnedFolder(runtime, uid)) runtime.clear();
  SetOrUnset("XDG_RUNTIME_DIR", runtime);
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !runtime.empty()) {
    struct stat st {};
    const std::string bus = runtime + "/bus";
    if (lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    }
  }
}

}  // namespace

bool ReadCapabilities(CapabilitySets& sets) { return GetCaps(sets); }

bool IsPrivilegedProcess() {
  if (geteuid() == 0 || getuid() != geteuid() || getgid() != getegid()) return true;
  // This catches a process with ordinary ids that still holds capabilities, such as one that went
  // through DropToUserKeepingNetAdmin.
  CapabilitySets sets;
  // Unreadable sets count as privileged: the stricter rule.
  return !GetCaps(sets) || sets.permitted != 0;
}

bool TestStandInsEnabled() {
  const char* v = std::getenv(kTestStandInsVariable);
  if (!v || v[0] != '/') return false;
  const std::filesystem::path marker = std::filesystem::path(v).lexically_normal();
  if (marker.filename() != kTestStandInsMarkerName) return false;
  const int dir = OpenRootOnlyFolder(marker.parent_path());
  if (dir < 0) return false;
  // The name is opened relative to the folder just checked, so the path is not walked a second
  // time. O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO of that name from blocking the
  // open. The checks below use the descriptor, so they describe the same file that is read.
  const int fd = openat(dir, kTestStandInsMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dir);
  if (fd < 0) return false;
  const std::string expected = kTestStandInsMarkerText;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size == static_cast<off_t>(expected.size());
  if (ok) {
    char text[128] = {};
    // The buffer is larger than the expected 47 bytes, so a file that grew after fstat returns
    // more and fails the length comparison.
    ok = expected.size() < sizeof text && read(fd, text, sizeof text) == static_cast<ssize_t>(expected.size()) &&
         expected == std::string(text, expected.size());
  }
  close(fd);
  return ok;
}

const char* OverrideVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return nullptr;
  // The whole "or" is the condition of the choice, and an unprivileged process never looks for the
  // marker. The result points into the environment, so it must not be used after that variable is
  // changed or removed.
  return !IsPrivilegedProcess() || TestStandInsEnabled() ? v : nullptr;
}

bool PkexecUser(uid_t& uid) {
  if (geteuid() != 0) return false;
  const char* v = std::getenv("PKEXEC_UID");
  // strtoull would accept leading blanks and a sign, and "-1" would wrap to a huge number, so the
  // first character must be a digit.
  if (!v || *v < '0' || *v > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // This refuses trailing text such as "1000x", overflow, root, and the largest uid_t value, which
  // the set-id calls read as "leave unchanged".
  if (errno != 0 || *end != '\0' || n == 0 || n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
    return false;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(n), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

bool PkexecNamesACaller() {
  if (geteuid() != 0) return false;
  const char* v = std::getenv("PKEXEC_UID");
  // Deliberately looser than PkexecUser: "1000x" or an empty value still counts as a caller here,
  // though PkexecUser cannot resolve it.
  return v && std::strcmp(v, "0") != 0;
}

bool PassesNetAdminToChildren() {
  if (getuid() == 0 || geteuid() == 0) return false;
  CapabilitySets sets;
  return GetCaps(sets) && (sets.permitted & Bit(kCapNetAdmin)) != 0;
}

bool DropToUserKeepingNetAdmin(uid_t uid, std::string& error) {
  if (geteuid() != 0 || uid == 0) {
    errno = EPERM;
    return Fail(error, "not a root process acting for a user");
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_name) {
    errno = ENOENT;
    return Fail(error, "no password entry for the user");
  }
  const gid_t gid = pw.pw_gid;
  // getgrouplist returns a negative value when the array is too small and stores the needed number
  // in count. For 70 groups the first call fails with count 70, the array grows, the second call
  // succeeds, and the final resize trims it to the real number.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(count));

  if (!UserMayOpenTun(uid, gid, groups)) {
    int pair[2];
    // SOCK_SEQPACKET keeps each request and reply a separate message. Each side closes the end it
    // does not use; otherwise neither would see end-of-file when the other is gone.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Fail(error, "socketpair");
    const pid_t parent = getpid();
    const pid_t helper = fork();
    if (helper < 0) return Fail(error, "fork");
    if (helper == 0) {
      close(pair[0]);
      RunTunHelper(pair[1], parent);
    }
    close(pair[1]);
    g_tunHelper = pair[0];
  }

  // The permitted set survives the change of uid only with keep-caps; the effective set is raised again after.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Fail(error, "keep capabilities");
  // Groups and gid go first because changing them needs root's effective capabilities, which are
  // cleared when setresuid leaves uid 0.
  if (setgroups(groups.size(), groups.data()) != 0) return Fail(error, "setgroups");
  if (setresgid(gid, gid, gid) != 0) return Fail(error, "setresgid");
  if (setresuid(uid, uid, uid) != 0) return Fail(error, "setresuid");
  CapabilitySets keep;
  keep.permitted = keep.effective = Bit(kCapNetAdmin);
  if (!SetCaps(keep)) return Fail(error, "capset");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return Fail(error, "clear ambient");
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);

  // Everything is read back and compared, so success is reported only when all three uids and all
  // three capability sets are exactly as intended.
  uid_t r = 0, e = 0, s = 0;
  CapabilitySets now;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || !GetCaps(now) ||
      now.permitted != keep.permitted || now.effective != keep.effective || now.inheritable != 0) {
    errno = EPERM;
    return Fail(error, "credentials not as asked");
  }
  // The strings in pw point into buffer, which must stay alive and unchanged until this call is
  // done.
  SetSessionEnvironment(uid, pw);
  return true;
}

int OpenTunDevice() {
  // The lock covers both request and reply, so two threads cannot pick up each other's descriptor.
  std::lock_guard<std::mutex> lock(g_tunHelperMutex);
  if (g_tunHelper < 0) return open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  const char request = 1;
  if (send(g_tunHelper, &request, 1, MSG_NOSIGNAL) != 1) return -1;
  int err = 0;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof err};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // Close-on-exec belongs to a descriptor and does not travel with it, so it is asked for again
    // here. Non-blocking mode belongs to the open file and arrives with it.
    n = recvmsg(g_tunHelper, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof err)) {
    errno = EIO;
    return -1;
  }
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  }
  // Without a descriptor, the helper's own errno from its open is passed on; EIO stands in when
  // the reply carried neither.
  if (fd < 0) errno = err ? err : EIO;
  return fd;
}

}  // namespace platform
