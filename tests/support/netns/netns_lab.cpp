// Namespace lab on iproute2 (`ip netns`, `ip -n`), setns(2) and nftables. Every object lives inside a namespace
// of the lab, so deleting the namespaces removes all of it.
#include "tests/support/netns/netns_lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/adapter/tap_adapter.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "tests/support/common/stack_dump.h"

// Builds throwaway networks out of network namespaces, runs programs in them and captures their
// frames. NetnsLab drives `ip`, `nft` and `sysctl` through Run, and Check turns a failed command
// into the caller's error text. Namespaces come first, then bridges, links and rules, then
// processes; Teardown stops the processes before it deletes the namespaces. Work that this process
// does inside a namespace runs on a short-lived thread, because setns moves only the calling
// thread and the test's own thread must stay where it is.
extern char** environ;

namespace qmtest {
namespace {

constexpr const char* kNetnsDir = "/run/netns/";

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

CommandResult Run(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 15000,
                  const std::string* input = nullptr) {
  CommandResult out;
  platform::ProcessRequest request;
  request.program = program;
  request.args = args;
  request.timeoutMs = timeoutMs;
  request.captureOutput = true;
  request.input = input;
  platform::ProcessResult result;
  // A program that timed out counts as not run, whatever exit code came back. The output field
  // holds the program's text, or the start error if it never started.
  out.ran = platform::RunProcess(request, &result) && !result.timedOut;
  out.exitCode = result.exitCode;
  out.output = result.started ? result.output : result.error;
  return out;
}

bool Check(const CommandResult& r, const std::string& what, std::string* error) {
  if (r.ok()) return true;
  SetError(error, what + " failed (exit " + std::to_string(r.exitCode) + "): " + r.output);
  return false;
}

// "10.a.b.c/len" with a 10.x address and a length of 1..32, so a lab never takes an address that routes out.
bool ValidLabCidr(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  uint32_t address = 0;
  if (!qm::ParseIpv4Strict(cidr.substr(0, slash), &address) || (address >> 24) != 10) return false;
  const std::string len = cidr.substr(slash + 1);
  // At most two digits reach stoi, so it can neither throw nor overflow; 0 and 33 to 99 are then
  // cut by the range check.
  if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(len);
  return n >= 1 && n <= 32;
}

bool ValidLabAddress(const std::string& address) {
  uint32_t a = 0;
  return qm::ParseIpv4Strict(address, &a) && (a >> 24) == 10;
}

// Linux interface names hold at most 15 characters plus the terminating zero. The narrow character
// set also matters to Masquerade, which puts the name between quotes in an nft script: a quote or
// line break would change the script.
bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Keeps the name prefixes of several labs in one process apart.
std::atomic<int> labCounter{0};

}  // namespace

// An empty result means that labs can be used. Root and `ip` are checked on each call, while
// creating a trial namespace is done once per process and its outcome kept.
std::string NetnsUnavailableReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TAP devices and nftables)";
  if (platform::ProgramPath("ip").empty()) return "iproute2 `ip` is not installed";
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    // The name has the form RemoveStale looks for ("qmt", a pid, then a non-digit), so a probe
    // left by a killed process is removed by a later lab.
    std::string probe = "qmt" + std::to_string(getpid()) + "probe";
    CommandResult r = Run(platform::ProgramPath("ip"), {"netns", "add", probe});
    if (!r.ok()) {
      reason = "network namespaces cannot be created here: " + r.output;
      return;
    }
    Run(platform::ProgramPath("ip"), {"netns", "del", probe});
  });
  return reason;
}

// Moves only the calling thread, and for good: nothing here switches back. Call it on a thread
// that ends afterwards, as RunIn and PacketCapture::Start do.
bool EnterNamespace(const std::string& name, std::string* error) {
  int fd = open((kNetnsDir + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "open namespace " + name + ": " + std::strerror(errno));
    return false;
  }
  int r = setns(fd, CLONE_NEWNET);
  // Saved because close may overwrite errno before the message is built.
  int err = errno;
  close(fd);
  if (r != 0) {
    SetError(error, "setns " + name + ": " + std::strerror(err));
    return false;
  }
  return true;
}

PacketCapture::~PacketCapture() { Stop(); }

// A packet socket belongs to the namespace of the thread that creates it, and keeps belonging to
// it after that thread ends. So a helper thread enters the namespace and opens the socket, and the
// capture loop can then read it from outside. The join makes fd_ and the failure text readable
// here without a lock.
bool PacketCapture::Start(const std::string& ns, const std::string& ifname, std::string* error) {
  Stop();
  std::string failure;
  std::thread opener([&] {
    if (!EnterNamespace(ns, &failure)) return;
    unsigned index = if_nametoindex(ifname.c_str());
    if (index == 0) {
      failure = "no interface " + ifname + " in " + ns;
      return;
    }
    // SOCK_RAW keeps the Ethernet header in each frame; UdpDatagrams counts on its 14 bytes.
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
      failure = std::string("packet socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(index);
    // A large queue so that bursts (a bulk transfer through a tunnel) are not lost while the loop is busy.
    int bytes = 64 << 20;
    // The forced variant may exceed the system's receive buffer limit but needs a privilege; the
    // plain one is the fallback and is capped by that limit.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      failure = std::string("bind packet socket: ") + std::strerror(errno);
      close(fd_);
      fd_ = -1;
    }
  });
  opener.join();
  if (fd_ < 0) {
    SetError(error, failure);
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void PacketCapture::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The loop polls with a time-out as well; the stop is only later.
    }
    // The loop has to finish before the counters are read and the socket is closed. Reading
    // PACKET_STATISTICS resets the kernel's counters, so the drops are added up over several runs.
    thread_.join();
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      kernelDrops_ += stats.tp_drops;
    }
  }
  if (fd_ >= 0) close(fd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

void PacketCapture::Loop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(p, 2, 200) < 0 && errno != EINTR) return;
    // Noted before the queue is drained: a stop signalled during the drain is seen on the next
    // pass, which drains once more.
    bool stopping = p[1].revents & POLLIN;
    // Everything queued is taken before a stop returns, so frames that crossed before Stop() are all kept.
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts frames beyond kMaxFrames too, so Seen can exceed the number of stored frames. The
      // lock is taken per frame, which lets readers in during a burst.
      ++seen_;
      if (frames_.size() < kMaxFrames) {
        frames_.emplace_back(buf.begin(), buf.begin() + std::min<ssize_t>(n, static_cast<ssize_t>(kSnapBytes)));
      }
    }
    if (stopping) return;
  }
}

std::vector<std::vector<uint8_t>> PacketCapture::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// The figure is updated in Stop, so drops of a capture still running are not in it yet.
size_t PacketCapture::KernelDrops() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kernelDrops_;
}

size_t PacketCapture::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// Parses a copy of the stored frames, so the capture can go on meanwhile. Frames that are not
// plain IPv4 over Ethernet carrying UDP are skipped; addresses and ports come out in host order.
std::vector<PacketCapture::Udp> PacketCapture::UdpDatagrams() {
  std::vector<Udp> out;
  for (const auto& f : Frames()) {
    if (f.size() < 14 + 20 || (f[12] << 8 | f[13]) != 0x0800) continue;
    const uint8_t* ip = f.data() + 14;
    size_t m = f.size() - 14;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. The next
    // check makes sure that the 8-byte UDP header was captured before it is read.
    size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ihl + 8 > m || ip[9] != 17) continue;
    if (((ip[6] & 0x1F) << 8 | ip[7]) != 0) continue;  // not the first fragment: no UDP header
    size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    const uint8_t* udp = ip + ihl;
    size_t udpLen = static_cast<size_t>(udp[4] << 8 | udp[5]);
    Udp d;
    d.src = static_cast<uint32_t>(ip[12]) << 24 | ip[13] << 16 | ip[14] << 8 | ip[15];
    d.dst = static_cast<uint32_t>(ip[16]) << 24 | ip[17] << 16 | ip[18] << 8 | ip[19];
    d.sport = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
    d.dport = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
    // The payload ends at the smallest of captured bytes, IP length and UDP length. A 5-byte
    // payload in a frame padded to 60 bytes has m = 46, total = 33 and udpLen = 13, so end is 33
    // and the 5 bytes after offset 28 remain, without the padding. A frame cut by the snap length
    // is limited by m.
    size_t end = std::min({m, total, ihl + std::max<size_t>(udpLen, 8)});
    if (end > ihl + 8) d.payload.assign(udp + 8, ip + end);
    out.push_back(std::move(d));
  }
  return out;
}

NsProcess::~NsProcess() { Stop(5000); }

// Looks once without sleeping. If the program has ended, this also reaps it and stores its status.
bool NsProcess::Running() { return Wait(0) == -1; }

// Returns the exit code, or -1 if the program still runs at the time-out. Once it is reaped the
// stored status is returned without another waitpid, because the kernel may give the pid to a
// different process.
int NsProcess::Wait(int timeoutMs) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal is told the way shells do: SIGKILL (9) gives 137, SIGTERM (15) gives
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return status_;
    }
    // Tested after waitpid, so even a time-out of 0 looks at the process once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reports a program that is late but does not end it: it keeps running until Stop.
int NsProcess::MustEnd(int timeoutMs) {
  const int code = Wait(timeoutMs);
  if (code == -1) {
    qmtest::PrintStacks(pid_, "program in a namespace", "did not end within " + std::to_string(timeoutMs) + " ms");
  }
  return code;
}

int NsProcess::Stop(int graceMs) {
  if (reaped_) return status_;
  // The child has not been reaped, so its pid cannot belong to another process yet.
  kill(pid_, SIGTERM);
  if (Wait(graceMs) != -1) return status_;
  // A program that does not end on SIGTERM hangs in its exit: where it stands goes to the test's log.
  qmtest::PrintStacks(pid_, "program in a namespace", "did not end within " + std::to_string(graceMs) +
                                                          " ms of SIGTERM");
  // Sent after the stacks are printed, since a killed process has none left to show.
  kill(pid_, SIGKILL);
  Wait(5000);
  return status_;
}

NetnsLab::NetnsLab() {
  RemoveStale();
  // Process 1234 gets "qmt1234x1" for its first lab, and AddNamespace("a") makes "qmt1234x1-a" of
  // it. RemoveStale reads the pid back out of such names.
  prefix_ = "qmt" + std::to_string(getpid()) + "x" + std::to_string(++labCounter);
}

NetnsLab::~NetnsLab() { Teardown(); }

bool NetnsLab::Exists(const std::string& name) {
  struct stat st {};
  return stat((kNetnsDir + name).c_str(), &st) == 0;
}

// Deletes namespaces whose creating process is gone and returns how many were deleted. Names are
// collected first, so the folder does not change while it is being read.
int NetnsLab::RemoveStale() {
  int removed = 0;
  DIR* dir = opendir(kNetnsDir);
  if (!dir) return 0;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("qmt", 0) != 0) continue;
    // In "qmt1234x1-a" the digits end at index 7, which gives pid 1234. A name with no digits
    // after "qmt", or with nothing after the digits, is not a lab's and is left alone.
    size_t end = name.find_first_not_of("0123456789", 3);
    if (end == 3 || end == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name.substr(3, end - 3)));
    if (pid == getpid()) continue;
    // Only ESRCH proves that the process is gone; a permission error means that it exists.
    if (kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (const auto& name : stale) {
    if (Run(platform::ProgramPath("ip"), {"netns", "del", name}).ok()) ++removed;
  }
  return removed;
}

std::string NetnsLab::AddNamespace(const std::string& tag, std::string* error) {
  if (!ValidInterfaceName(tag)) {
    SetError(error, "bad namespace tag " + tag);
    return {};
  }
  std::string name = prefix_ + "-" + tag;
  if (!Check(Run(platform::ProgramPath("ip"), {"netns", "add", name}), "ip netns add " + name, error)) return {};
  // Listed before the loopback is brought up, so that Teardown removes the namespace even if that
  // step fails.
  namespaces_.push_back(name);
  if (!Check(Ip(name, {"link", "set", "lo", "up"}), "loopback up in " + name, error)) return {};
  return name;
}

// The hub is created on first use and holds the bridges. After a failure hub_ stays empty, so the
// next call tries again.
std::string NetnsLab::HubNamespace(std::string* error) {
  if (hub_.empty()) hub_ = AddNamespace("hub", error);
  return hub_;
}

bool NetnsLab::AddBridge(const std::string& bridge, std::string* error) {
  if (!ValidInterfaceName(bridge)) {
    SetError(error, "bad bridge name " + bridge);
    return false;
  }
  std::string hub = HubNamespace(error);
  if (hub.empty()) return false;
  if (!Check(Ip(hub, {"link", "add", "name", bridge, "type", "bridge"}), "bridge " + bridge, error)) return false;
  return Check(Ip(hub, {"link", "set", bridge, "up"}), "bridge up " + bridge, error);
}

bool NetnsLab::ConnectToBridge(const std::string& ns, const std::string& ifname, const std::string& cidr,
                               const std::string& bridge, std::string* error, std::string* portName) {
  std::string hub = HubNamespace(error);
  if (hub.empty()) return false;
  // All ports share the hub's namespace, so they need distinct names (p1, p2 and so on), while
  // every member can call its own end eth0.
  std::string port = "p" + std::to_string(++linkCounter_);
  if (portName) *portName = port;
  // The hub's end gets no address: it only serves as a port of the bridge.
  if (!Link(ns, ifname, cidr, hub, port, "", error)) return false;
  return Check(Ip(hub, {"link", "set", port, "master", bridge, "up"}), "bridge port " + port, error);
}

// Joins two namespaces with a veth pair; an empty cidr leaves that end without an address. Names
// and addresses are checked before anything is created. If a later step fails, the pair stays
// until its namespaces are deleted.
bool NetnsLab::Link(const std::string& nsA, const std::string& ifA, const std::string& cidrA,
                    const std::string& nsB, const std::string& ifB, const std::string& cidrB, std::string* error) {
  if (!ValidInterfaceName(ifA) || !ValidInterfaceName(ifB)) {
    SetError(error, "bad interface name");
    return false;
  }
  if ((!cidrA.empty() && !ValidLabCidr(cidrA)) || (!cidrB.empty() && !ValidLabCidr(cidrB))) {
    SetError(error, "lab addresses are 10.x.y.z/len");
    return false;
  }
  // Both ends are created straight inside their namespaces: nothing appears in the machine's own namespace.
  CommandResult r = Run(platform::ProgramPath("ip"), {"link", "add", "name", ifA, "netns", nsA, "type", "veth",
                                                      "peer", "name", ifB, "netns", nsB});
  if (!Check(r, "veth " + ifA + "/" + ifB, error)) return false;
  if (!cidrA.empty() && !Check(Ip(nsA, {"addr", "add", cidrA, "dev", ifA}), "address " + cidrA, error)) return false;
  if (!cidrB.empty() && !Check(Ip(nsB, {"addr", "add", cidrB, "dev", ifB}), "address " + cidrB, error)) return false;
  if (!Check(Ip(nsA, {"link", "set", ifA, "up"}), "link up " + ifA, error)) return false;
  return Check(Ip(nsB, {"link", "set", ifB, "up"}), "link up " + ifB, error);
}

// Uses replace, so a second call changes the gateway instead of failing. The gateway must already
// be reachable through an address of the namespace, so link it first.
bool NetnsLab::SetDefaultRoute(const std::string& ns, const std::string& gateway, std::string* error) {
  if (!ValidLabAddress(gateway)) {
    SetError(error, "lab gateways are 10.x addresses");
    return false;
  }
  return Check(Ip(ns, {"route", "replace", "default", "via", gateway}), "default route in " + ns, error);
}

bool NetnsLab::EnableForwarding(const std::string& ns, std::string* error) {
  return Check(Exec(ns, "sysctl", {"-q", "-w", "net.ipv4.ip_forward=1"}), "forwarding in " + ns, error);
}

// A bare name is looked up with ProgramPath, while one with a slash is used as given. A missing
// program is reported in the result's output and nothing is started.
CommandResult NetnsLab::Exec(const std::string& ns, const std::string& program,
                             const std::vector<std::string>& args, int timeoutMs, const std::string* input) {
  std::string path = program.find('/') == std::string::npos ? platform::ProgramPath(program) : program;
  if (path.empty()) {
    CommandResult r;
    r.output = program + " is not installed";
    return r;
  }
  std::vector<std::string> all = {"netns", "exec", ns, path};
  all.insert(all.end(), args.begin(), args.end());
  return Run(platform::ProgramPath("ip"), all, timeoutMs, input);
}

CommandResult NetnsLab::Ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", ns};
  all.insert(all.end(), args.begin(), args.end());
  return Run(platform::ProgramPath("ip"), all);
}

// Runs fn on a thread inside the namespace and waits for it. Sockets that fn opens and threads it
// starts stay in that namespace afterwards. The result says only whether the namespace was
// entered, so fn must report its own outcome, and an exception leaving fn would end the process.
bool NetnsLab::RunIn(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread worker([&] {
    if (EnterNamespace(ns)) {
      entered = true;
      fn();
    }
  });
  worker.join();
  return entered;
}

// Starts a program in the namespace without waiting for it; null means that it was not started.
// Linux ties the parent-death signal to the thread that forked, so call this from a thread that
// outlives the program.
std::shared_ptr<NsProcess> NetnsLab::Spawn(const std::string& ns, const std::string& program,
                                           const std::vector<std::string>& args, const std::string& logPath,
                                           const std::vector<std::string>& extraEnv) {
  // execve does not search PATH, so the path must be absolute.
  if (program.empty() || program[0] != '/') return nullptr;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
  int nsFd = open((kNetnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return nullptr;
  int logFd = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    close(nsFd);
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return nullptr;
  }
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore's strings, which must not be changed or moved until the
  // exec.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An extra entry replaces the inherited one of its name: getenv finds the first, so both would hide it.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : extraEnv) replaced = replaced || nameOf(extra) == nameOf(entry);
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // A test process that dies must not leave its programs running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would follow; a changed parent pid
    // shows that case. Exit code 126 stands for a failed setns, 127 for this case or a failed
    // exec.
    if (getppid() != parent) _exit(127);
    if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    // The copies made by dup2 lose close-on-exec and survive as the standard streams, while the
    // originals close at the exec.
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(nsFd);
  close(logFd);
  close(nullFd);
  if (pid < 0) return nullptr;
  auto process = std::make_shared<NsProcess>(pid);
  // The lab keeps its own reference, so Teardown can stop the program even if the caller dropped
  // the handle.
  processes_.push_back(process);
  return process;
}

// The script goes in through standard input, and nft applies it as a whole or not at all.
bool NetnsLab::Nft(const std::string& ns, const std::string& script, std::string* error) {
  return Check(Exec(ns, "nft", {"-f", "-"}, 15000, &script), "nft in " + ns, error);
}

// Cuts off one address in both directions, for traffic of the namespace itself and for traffic it
// forwards. Adding a table or chain that exists is no error, so repeated calls add further
// addresses. The address is validated first because it becomes part of the script.
bool NetnsLab::DropPath(const std::string& ns, const std::string& address, std::string* error) {
  if (!ValidLabAddress(address)) {
    SetError(error, "lab addresses are 10.x");
    return false;
  }
  std::string script =
      "add table inet qmtest\n"
      "add chain inet qmtest input { type filter hook input priority -10; policy accept; }\n"
      "add chain inet qmtest output { type filter hook output priority -10; policy accept; }\n"
      "add chain inet qmtest forward { type filter hook forward priority -10; policy accept; }\n"
      "add rule inet qmtest input ip saddr " + address + " drop\n"
      "add rule inet qmtest output ip daddr " + address + " drop\n"
      "add rule inet qmtest forward ip saddr " + address + " drop\n"
      "add rule inet qmtest forward ip daddr " + address + " drop\n";
  return Nft(ns, script, error);
}

// Hides sourceCidr behind the address of outIf. With randomPorts the rule ends in "masquerade
// random", which makes the kernel randomise the source ports it maps to. These rules have a table
// of their own, apart from the one DropPath fills.
bool NetnsLab::Masquerade(const std::string& ns, const std::string& outIf, const std::string& sourceCidr,
                          std::string* error, bool randomPorts) {
  if (!ValidInterfaceName(outIf) || !ValidLabCidr(sourceCidr)) {
    SetError(error, "bad interface or lab cidr");
    return false;
  }
  std::string script =
      "add table ip qmtestnat\n"
      "add chain ip qmtestnat postrouting { type nat hook postrouting priority 100; policy accept; }\n"
      "add rule ip qmtestnat postrouting ip saddr " + sourceCidr + " oifname \"" + outIf + "\" masquerade" +
      (randomPorts ? " random" : "") + "\n";
  return Nft(ns, script, error);
}

bool NetnsLab::ClearRules(const std::string& ns) {
  // Deleting a table that is not there fails; each table goes on its own so one missing does not keep the other.
  bool a = Nft(ns, "delete table inet qmtest\n");
  bool b = Nft(ns, "delete table ip qmtestnat\n");
  // True if at least one table was deleted, false if neither could be.
  return a || b;
}

void NetnsLab::Teardown() {
  // Processes end before the namespaces are deleted: a running one would keep its namespace alive
  // after the name is gone. They are stopped one after another, each with up to a second to react
  // to SIGTERM.
  for (auto& p : processes_) p->Stop(1000);
  processes_.clear();
  // Newest first: the hub goes after the namespaces linked to it (their veths vanish with either end).
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    Run(platform::ProgramPath("ip"), {"netns", "del", *it});
  }
  namespaces_.clear();
  // Forgetting the hub makes a second Teardown harmless and lets a later AddBridge create a new
  // one.
  hub_.clear();
}

}  // namespace qmtest
