// NetnsLab: network namespaces for end-to-end tests (unique pid-based names, bridges, veth links with 10.x
// addresses, commands, threads and programs inside a namespace, nftables rules) removed again on teardown.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

// Empty when namespace tests can run here; otherwise why not (not root, no `ip`, namespaces refused).
std::string NetnsUnavailableReason();

// Skips the current test, with the reason, when namespaces cannot be used.
#define QM_SKIP_UNLESS_NETNS()                                          \
  do {                                                                  \
    const std::string qmNetnsWhy = ::qmtest::NetnsUnavailableReason();  \
    if (!qmNetnsWhy.empty()) GTEST_SKIP() << qmNetnsWhy;                \
  } while (0)

struct CommandResult {
  bool ran = false;      // started and ended within its time-out
  int exitCode = -1;
  std::string output;    // standard output and standard error
  bool ok() const { return ran && exitCode == 0; }
};

// Moves the calling thread into the namespace (threads and processes it starts afterwards stay there too).
bool EnterNamespace(const std::string& name, std::string* error = nullptr);

// A program started inside a namespace; killed and reaped when the handle goes.
class NsProcess {
 public:
  explicit NsProcess(pid_t pid) : pid_(pid) {}
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits up to timeoutMs for the exit: the exit code (128 + signal when killed), or -1 when still running.
  int Wait(int timeoutMs);
  // A program that must end by itself: Wait, and on the time-out every thread's stack of it goes to the test's
  // log (it is killed with the handle); -1 then.
  int MustEnd(int timeoutMs);
  // SIGTERM, then SIGKILL after graceMs (with the stacks printed first); returns the exit code.
  int Stop(int graceMs = 2000);

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

// Frames crossing one interface inside a namespace, captured on a thread of its own (AF_PACKET, both
// directions). Keeps at most kMaxFrames frames of at most kSnapBytes each and counts the rest.
class PacketCapture {
 public:
  static constexpr size_t kMaxFrames = 20000;
  static constexpr size_t kSnapBytes = 2048;
  struct Udp {
    uint32_t src = 0, dst = 0;  // host order
    uint16_t sport = 0, dport = 0;
    std::vector<uint8_t> payload;
  };

  PacketCapture() = default;
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool Start(const std::string& ns, const std::string& ifname, std::string* error = nullptr);
  void Stop();
  std::vector<std::vector<uint8_t>> Frames();
  // The IPv4 UDP datagrams among the frames (first fragments only).
  std::vector<Udp> UdpDatagrams();
  size_t Seen();  // frames seen, kept or not
  // Frames the kernel could not queue for the capture (known after Stop); a test that counts frames checks it.
  size_t KernelDrops();

 private:
  void Loop();
  int fd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> frames_;
  size_t seen_ = 0;
  size_t kernelDrops_ = 0;
};

class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();  // Teardown()
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // "qmt<pid>x<n>": every namespace of this lab is the prefix, "-" and a tag.
  const std::string& prefix() const { return prefix_; }
  // The namespace that holds the bridges and their ports (empty before the first bridge). A capture on a bridge
  // device sees only flooded frames; capture on a port (ConnectToBridge names it) to see one host's traffic.
  const std::string& hub() const { return hub_; }

  // Creates namespace prefix-tag with its loopback up; returns the full name, empty on failure.
  std::string AddNamespace(const std::string& tag, std::string* error = nullptr);
  // A bridge named `bridge` in a namespace of its own (created on first use), so nothing is added to the
  // machine's own namespace and nothing routes out of it.
  bool AddBridge(const std::string& bridge, std::string* error = nullptr);
  // A veth pair from interface `ifname` in `ns` (given address "10.a.b.c/len", up) to a port of the bridge.
  bool ConnectToBridge(const std::string& ns, const std::string& ifname, const std::string& cidr,
                       const std::string& bridge, std::string* error = nullptr, std::string* portName = nullptr);
  // A veth pair straight between two namespaces, each end with its address and up. An empty cidr leaves that
  // end without an address.
  bool Link(const std::string& nsA, const std::string& ifA, const std::string& cidrA, const std::string& nsB,
            const std::string& ifB, const std::string& cidrB, std::string* error = nullptr);
  // Default route of `ns` through `gateway` (an address of one of its links).
  bool SetDefaultRoute(const std::string& ns, const std::string& gateway, std::string* error = nullptr);
  // IPv4 forwarding on in `ns` (a router between two of its links).
  bool EnableForwarding(const std::string& ns, std::string* error = nullptr);

  // `ip netns exec ns program args...` with the output captured; program is looked up in the system folders.
  CommandResult Exec(const std::string& ns, const std::string& program, const std::vector<std::string>& args,
                     int timeoutMs = 15000, const std::string* input = nullptr);
  // `ip -n ns args...`.
  CommandResult Ip(const std::string& ns, const std::vector<std::string>& args);
  // Runs fn on a new thread that has entered `ns`; false (fn not run) when the namespace could not be entered.
  bool RunIn(const std::string& ns, const std::function<void()>& fn);
  // Starts an absolute program path in `ns` (standard input /dev/null, output appended to logPath or dropped).
  // It is stopped at the latest on teardown, and killed by the kernel when the thread that started it ends, so
  // call it from the test's own thread, not from inside RunIn.
  std::shared_ptr<NsProcess> Spawn(const std::string& ns, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& logPath = {},
                                   const std::vector<std::string>& extraEnv = {});

  // nftables inside `ns`: a script for `nft -f -`.
  bool Nft(const std::string& ns, const std::string& script, std::string* error = nullptr);
  // Drops every packet from and to `address` (input, output and forwarded) in `ns`.
  bool DropPath(const std::string& ns, const std::string& address, std::string* error = nullptr);
  // Source NAT: packets from `sourceCidr` leaving through `outIf` get the router's address. With randomPorts
  // every new flow also gets a random source port (a NAT whose mapping depends on the destination).
  bool Masquerade(const std::string& ns, const std::string& outIf, const std::string& sourceCidr,
                  std::string* error = nullptr, bool randomPorts = false);
  // Removes the rules DropPath and Masquerade added in `ns`.
  bool ClearRules(const std::string& ns);

  // Stops spawned programs and deletes every namespace of the lab. Safe to call twice.
  void Teardown();
  // Deletes namespaces left by earlier test processes that are gone (their pid in the name). Returns how many.
  static int RemoveStale();
  // Whether a namespace of that full name exists.
  static bool Exists(const std::string& name);

 private:
  std::string HubNamespace(std::string* error);

  std::string prefix_;
  std::string hub_;
  std::vector<std::string> namespaces_;
  std::vector<std::shared_ptr<NsProcess>> processes_;
  int linkCounter_ = 0;
};

}  // namespace qmtest
