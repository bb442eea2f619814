// Network scale driver: N member processes, each in its own namespace on one bridge with its TAP, joined through
// the test controller with a pool of test relay servers; every member pings every other through the overlay,
// then faults are injected phase by phase (dropped direct paths, a dead relay, restarted members, a stalled
// controller, lossy bridge) and each phase prints reachability, round trips, recovery time and idle cost.
//
//   qm-network-scale [--members N] [--idle-seconds S] [--settle-seconds S] [--stall-seconds S] [--restarts K]
//                    [--loss-pct P] [--soak MINUTES] [--keep DIR] [--member PATH] [--relay PATH]
//
// Exit 0 when every pair was reachable at the end of every phase, 1 otherwise, 77 when namespaces are unavailable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json_value.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
// Builds a network of member processes in namespaces on one machine, breaks it in several ways and
// measures how well the overlay keeps its members connected. Options feed one ScaleRun: Setup
// prepares the bridge, relays, controller and namespaces, Run starts the members and repeats the
// fault phases, and the destructor tears everything down. A phase injects its fault, lets Probe
// ping until the pairs answer, and hands that outcome to Phase, which makes a final pass, prints
// the figures and records a failure in failed_. The driver learns about members from outside:
// their status files, logs, nft counters and /proc. The signal handler only sets this flag, which
// the waiting loops poll.
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted.store(true); }

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sleeps in small steps so that an interrupt ends the run soon.
bool Nap(double seconds) {
  // The cast is needed because the clock counts whole ticks while the argument is a fractional
  // number of seconds.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (g_interrupted.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // False means interrupted, also when the signal came during the last step; callers use it to
  // leave their loops.
  return !g_interrupted.load();
}

// A file that cannot be opened yields an empty string, which the callers treat like a status that
// is not there yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Options {
  int members = 64;
  int idleSeconds = 30;
  // Before the first idle window: longer than the engine probes a member after its last data, so that the window
  // sees a network at rest.
  int settleSeconds = 65;
  int stallSeconds = 30;
  int restarts = 10;
  int lossPct = 5;
  double soakMinutes = 0;
  // Empty means a temporary work folder that Cleanup deletes; a named folder stays after the run.
  std::string keep;
  std::string memberPath = QM_MEMBER_HOST;
  std::string relayPath = QM_TEST_RELAY;
};

constexpr const char* kNetworkId = "5ca1e00000000064";
constexpr const char* kControllerIp = "10.90.0.1";
constexpr int kRelayCount = 3;
// Relay k listens on this port plus k, so the three use 9101 to 9103. StartRelay, OfferRelays and
// PhasePaths all derive the port this way and must agree.
constexpr int kRelayBasePort = 9101;
constexpr uint16_t kStreamPort = 7000;
// Engine time-outs that bound a recovery: a silent peer is reset after 12 s; the targets add 10 s to them.
constexpr double kPeerTimeoutSeconds = 12;
// Path, relay and restart phases get 12 + 10 = 22 s; the stall and loss phases get the margin
// alone, since no session should have to time out there.
constexpr double kRecoveryMarginSeconds = 10;
constexpr double kJoinTargetSeconds = 20;
// How long a phase may take to reach every pair before it counts as failed.
constexpr double kPhaseDeadlineSeconds = 60;

// One member and the handles the driver keeps on it. The underlay address is given out by Setup,
// while the overlay address is unknown until WaitJoined reads it from the status file. dir is the
// data folder and also the prefix of its sibling files .status, .log and .out. index equals the
// position in members_, which Probe relies on.
struct Member {
  int index = 0;
  std::string tag, ns, underlay, overlay, dir;
  std::shared_ptr<qmtest::NsProcess> process;
  int icmp = -1;  // raw ICMP socket inside the member's namespace
  // Memory at the end of the first idle window, the baseline for the growth check after a soak; 0
  // until then.
  double firstRss = 0;
};

// One reading of a member. The byte, handshake and CPU figures are running totals, so only the
// difference between two samples says anything; the memory figure stands by itself.
struct Sample {
  double at = 0;
  uint64_t txBytes = 0, handshakes = 0;
  uint64_t cpuTicks = 0;
  double rssMiB = 0;
};

// Result of one Probe. Pairs are ordered as (source, target), so 0 -> 1 and 1 -> 0 are counted
// separately.
struct ProbeOutcome {
  size_t reachable = 0, total = 0;
  double allReachableAfter = -1;  // seconds from the start of the probe; -1 = not every pair
  // One value per pair that answered, measured from the request that was answered rather than from
  // the start of the probe.
  std::vector<double> rttMs;
  std::vector<std::pair<int, int>> unreachable;
  std::map<std::pair<int, int>, double> reachedAt;  // seconds from the start of the probe
};

// The Internet checksum: big-endian 16-bit words are added, the carries folded back in and the
// result inverted. The checksum field itself must be zero on entry. An echo request with id
// 0x1234, sequence 1 and no data sums to 0800 + 1234 + 0001 = 1a35, which gives e5ca.
uint16_t Checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Nearest rank, with + 0.5 for rounding: for 10 values p = 0.5 gives 0.5 * 9 + 0.5 = 5, the
  // sixth smallest, and p = 1.0 gives the maximum. An empty list yields -1, which shows up as such
  // in the printed figures.
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// Owns the whole laboratory for one run. Because the destructor calls Cleanup, Run may return from
// any point without undoing its work first.
class ScaleRun {
 public:
  explicit ScaleRun(const Options& o) : opt_(o) {}
  ~ScaleRun() { Cleanup(); }

  int Run();

 private:
  bool Setup();
  void Cleanup();
  bool StartMember(Member& m);
  bool WaitJoined(const std::vector<int>& which, double timeoutSeconds);
  bool StartRelay(int k);
  bool Nft(const std::string& ns, const std::string& script);
  ProbeOutcome Probe(const std::vector<std::pair<int, int>>& pairs, double deadlineSeconds, double roundSeconds,
                     int attemptsPerPair = 0);
  ProbeOutcome ProbeAll(double deadlineSeconds) { return Probe(AllPairs(), deadlineSeconds, 1.0); }
  std::vector<std::pair<int, int>> AllPairs() const;
  std::vector<std::pair<int, int>> QuarterOfPairs(int cycle) const;
  void BlockPairs(const std::vector<std::pair<int, int>>& pairs);
  void UnblockAll();
  Sample Measure(const Member& m);
  void IdleReport(bool settled);
  void OfferRelays(int full);
  bool Phase(const std::string& name, double targetSeconds, const ProbeOutcome& recovery, bool settled = false);
  void RecordLongOutages(const std::string& phase, const ProbeOutcome& p);
  using DownSince = std::map<std::pair<int, int>, Clock::time_point>;
  void TrackOutages(const std::string& phase, const ProbeOutcome& pass, DownSince& down, bool last);
  int CountDirect(const std::vector<std::pair<int, int>>& pairs);
  std::string RelayInUse();
  std::string Status(const Member& m) { return ReadText(m.dir + ".status"); }

  bool PhasePaths(int cycle);
  bool PhaseRestarts(int cycle);
  bool PhaseStall();
  bool PhaseLoss();

  Options opt_;
  qmtest::NetnsLab lab_;
  std::string work_, ctl_, url_;
  qmtest::TestController controller_;
  // Indexed by k like the ports; a killed relay keeps its slot and StartRelay puts the new process
  // into it.
  std::vector<std::shared_ptr<qmtest::NsProcess>> relays_;
  std::vector<Member> members_;
  // Once set it stays set, so a single failed phase decides the exit code even if later phases
  // pass.
  bool failed_ = false;
  std::vector<std::string> longOutages_;
  uint64_t streamLost_ = 0, streamDuplicated_ = 0;
  // Shared by all members' raw sockets. A raw socket sees other ICMP traffic in its namespace too,
  // and this id picks out the replies to this driver.
  uint16_t icmpId_ = static_cast<uint16_t>(getpid());
  // Runs on from one Probe to the next and wraps at 65536, so a late reply to an earlier probe
  // does not normally match a request of the current one.
  uint16_t icmpSeq_ = 0;
};

bool ScaleRun::Nft(const std::string& ns, const std::string& script) {
  std::string error;
  if (lab_.Nft(ns, script, &error)) return true;
  std::fprintf(stderr, "nft in %s: %s\n", ns.c_str(), error.c_str());
  return false;
}

// Port and log name follow from k: k = 1 gives port 9102 and relay2.out. No mode argument is
// passed, so the relay forwards. PhasePaths calls this again to revive the relay it killed, on the
// same port, so that the pool entry fits again.
bool ScaleRun::StartRelay(int k) {
  std::string log = work_ + "/relay" + std::to_string(k + 1) + ".out";
  relays_[k] = lab_.Spawn(ctl_, opt_.relayPath, {kControllerIp, std::to_string(kRelayBasePort + k)}, log);
  return relays_[k] != nullptr;
}

// Prepares everything but the member processes. The relays and the controller with its network and
// pool come first, so that a member finds them when it starts; Run starts the members itself so
// that the join time it prints leaves this work out.
bool ScaleRun::Setup() {
  qmtest::NetnsLab::RemoveStale();
  if (!opt_.keep.empty()) {
    work_ = opt_.keep;
    std::filesystem::create_directories(work_);
  } else {
    // mkdtemp replaces the X characters in place, hence a writable array rather than a string
    // literal.
    char pattern[] = "/tmp/qm-scale-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    work_ = pattern;
  }
  std::string error;
  if (!lab_.AddBridge("br0", &error)) {
    std::fprintf(stderr, "bridge: %s\n", error.c_str());
    return false;
  }
  ctl_ = lab_.AddNamespace("ctl", &error);
  if (ctl_.empty() || !lab_.ConnectToBridge(ctl_, "eth0", std::string(kControllerIp) + "/16", "br0", &error)) {
    std::fprintf(stderr, "controller namespace: %s\n", error.c_str());
    return false;
  }
  relays_.resize(kRelayCount);
  for (int k = 0; k < kRelayCount; ++k) {
    if (!StartRelay(k)) return false;
  }
  bool started = false;
  // Started from inside the controller's namespace, because the address it binds exists only
  // there.
  lab_.RunIn(ctl_, [&] {
    qmtest::TestController::Options options;
    options.bindAddress = kControllerIp;
    started = controller_.Start(options, &error);
  });
  if (!started) {
    std::fprintf(stderr, "the test controller did not start: %s\n", error.c_str());
    return false;
  }
  url_ = controller_.Url();
  qmtest::TestNetwork network;
  network.id = kNetworkId;
  network.name = "scale";
  // The overlay range does not overlap the 10.90 underlay, so a ping to an overlay address cannot
  // simply cross the bridge.
  network.subnet = "10.147.0.0/16";
  network.prefix = 16;
  network.maxPeers = 64;
  controller_.SetNetwork(network);
  OfferRelays(-1);

  members_.resize(opt_.members);
  for (int i = 0; i < opt_.members; ++i) {
    Member& m = members_[i];
    m.index = i;
    m.tag = "m" + std::to_string(i);
    m.underlay = "10.90." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    m.dir = work_ + "/" + m.tag;
    m.ns = lab_.AddNamespace(m.tag, &error);
    if (m.ns.empty() || !lab_.ConnectToBridge(m.ns, "eth0", m.underlay + "/16", "br0", &error)) {
      std::fprintf(stderr, "member namespace %s: %s\n", m.tag.c_str(), error.c_str());
      return false;
    }
    // Counters of what the member sends (all of it, and its direct handshakes: magic "QM", type 1 or 2) and a
    // set of peers whose datagrams are dropped on arrival, as if lost on the way.
    if (!Nft(m.ns,
             "add table inet qmscale\n"
             "add counter inet qmscale txbytes\n"
             "add counter inet qmscale handshakes\n"
             "add set inet qmscale blocked { type ipv4_addr; }\n"
             "add chain inet qmscale inbound { type filter hook input priority 0; policy accept; }\n"
             "add chain inet qmscale outbound { type filter hook output priority 0; policy accept; }\n"
             "add rule inet qmscale inbound ip saddr @blocked drop\n"
             "add rule inet qmscale outbound oifname \"eth0\" counter name txbytes\n"
             "add rule inet qmscale outbound oifname \"eth0\" meta l4proto udp @th,64,16 0x514d "
             "@th,88,8 { 1, 2 } counter name handshakes\n")) {
      // Later steps depend on this table: Measure reads its two counters and BlockPairs fills its
      // set. In the handshake rule the offsets are bits from the start of the UDP header, which is
      // 64 bits long, so 64 is the first payload byte and 88 is payload byte 3, the type.
      return false;
    }
    // A socket stays in the namespace where it was created, so the driver can later use all
    // members' sockets from one thread. It has to be non-blocking because Probe reads until
    // nothing is left.
    bool opened = lab_.RunIn(m.ns, [&] { m.icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP); });
    if (!opened || m.icmp < 0) {
      std::fprintf(stderr, "raw ICMP socket in %s: %s\n", m.tag.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

// The pool the controller hands out, every relay equally loaded so that the first is in use, except the one
// reported full (-1 = none), as a controller does once it sees a relay gone.
void ScaleRun::OfferRelays(int full) {
  qmtest::TestRelayPart part;
  part.present = true;
  part.hasList = true;
  // A relay reported full is listed with 100, which is above this mark; the others are listed with
  // 0.
  part.highWater = 80;
  for (int k = 0; k < kRelayCount; ++k) {
    part.list.push_back({k + 1, kControllerIp, kRelayBasePort + k, "scale-" + std::to_string(k + 1), 1000, 1,
                         k == full ? 100 : 0, 0, -1});
  }
  controller_.SetRelay(kNetworkId, part);
}

// May run more than once: closed sockets are set to -1 and work_ is emptied. The laboratory is
// torn down before the folder is removed, because the processes it spawned keep their data and
// logs in there.
void ScaleRun::Cleanup() {
  controller_.ClearFaults();
  controller_.Stop();
  for (Member& m : members_) {
    if (m.icmp >= 0) close(m.icmp);
    m.icmp = -1;
  }
  lab_.Teardown();
  if (opt_.keep.empty() && !work_.empty()) std::filesystem::remove_all(work_);
  work_.clear();
}

// Used for the first start and for restarts. The data folder is the same each time, so a restarted
// member finds the state its previous process left behind.
bool ScaleRun::StartMember(Member& m) {
  m.process = lab_.Spawn(m.ns, opt_.memberPath,
                         {"--data", m.dir, "--controller", url_, "--network", kNetworkId, "--name", m.tag,
                          "--status", m.dir + ".status", "--log", m.dir + ".log", "--no-natpmp"},
                         m.dir + ".out");
  return m.process != nullptr;
}

// Until every listed member has its overlay address and its TAP running.
bool ScaleRun::WaitJoined(const std::vector<int>& which, double timeoutSeconds) {
  const auto start = Clock::now();
  std::set<int> pending(which.begin(), which.end());
  while (!pending.empty()) {
    for (auto it = pending.begin(); it != pending.end();) {
      Member& m = members_[*it];
      qm::JsonValue doc;
      bool ready = false;
      // A status file that is missing, incomplete or still without a network only leaves the
      // member pending for the next look.
      if (qm::ParseJson(Status(m), doc) && doc.Get("networks").IsArray() && !doc.Get("networks").items.empty()) {
        const qm::JsonValue& n = doc.Get("networks").items.front();
        if (n.GetBool("tun") && !n.GetString("ip").empty()) {
          m.overlay = n.GetString("ip");
          ready = true;
        }
      }
      // erase returns the next iterator, which is why the loop header does not advance by itself.
      it = ready ? pending.erase(it) : std::next(it);
    }
    if (pending.empty()) break;
    // Checked after a full look at the pending members, so at least one look happens whatever the
    // time-out. An interrupt during the nap also counts as not joined.
    if (SecondsSince(start) > timeoutSeconds || !Nap(0.2)) {
      std::fprintf(stderr, "%zu members did not join, first %s\n", pending.size(), members_[*pending.begin()].tag.c_str());
      return false;
    }
  }
  return true;
}

// Both directions of each pair, n * (n - 1) in total: 64 members give 4032.
std::vector<std::pair<int, int>> ScaleRun::AllPairs() const {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < opt_.members; ++i)
    for (int j = 0; j < opt_.members; ++j)
      if (i != j) pairs.emplace_back(i, j);
  return pairs;
}

// A quarter of the unordered pairs, a different choice each cycle (one fixed pseudo-random order).
std::vector<std::pair<int, int>> ScaleRun::QuarterOfPairs(int cycle) const {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < opt_.members; ++i)
    for (int j = i + 1; j < opt_.members; ++j) pairs.emplace_back(i, j);
  // The generator below would stay at zero forever if it were seeded with zero; cycle + 1 avoids
  // that in the first cycle. The seed depends on the cycle alone, so a given cycle with the same
  // number of members picks the same pairs in every run.
  uint64_t seed = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(cycle + 1);
  // A Fisher-Yates shuffle driven by xorshift steps; cutting the list afterwards leaves a random
  // selection without duplicates.
  for (size_t k = pairs.size(); k > 1; --k) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::swap(pairs[k - 1], pairs[seed % k]);
  }
  // 64 members have 2016 unordered pairs, of which 504 are kept. With 2 members the quarter would
  // be 0, so one pair is forced.
  pairs.resize(std::max<size_t>(1, pairs.size() / 4));
  // The pair that carries the sequenced stream is always among them, so that it goes through the relay.
  if (std::find(pairs.begin(), pairs.end(), std::make_pair(0, 1)) == pairs.end()) pairs.back() = {0, 1};
  return pairs;
}

// Takes unordered pairs and closes both directions: each side drops what arrives from the other's
// underlay address. Datagrams passed on by a relay come from the controller's address, which is
// never put into the set, so that way stays open.
void ScaleRun::BlockPairs(const std::vector<std::pair<int, int>>& pairs) {
  std::vector<std::vector<std::string>> blocked(members_.size());
  for (auto [i, j] : pairs) {
    blocked[i].push_back(members_[j].underlay);
    blocked[j].push_back(members_[i].underlay);
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    // A member outside the chosen pairs has no elements to add.
    if (blocked[i].empty()) continue;
    std::string elements;
    for (const std::string& a : blocked[i]) elements += (elements.empty() ? "" : ", ") + a;
    Nft(members_[i].ns, "add element inet qmscale blocked { " + elements + " }\n");
  }
}

// Empties the sets but leaves the table in place, so the counters that Measure compares keep
// running.
void ScaleRun::UnblockAll() {
  for (Member& m : members_) Nft(m.ns, "flush set inet qmscale blocked\n");
}

// Echo requests over the raw socket of each source towards the target's overlay address, a round every
// roundSeconds to the pairs still unanswered, until every pair answered or the deadline passed. With
// attemptsPerPair > 0 a pair gets at most that many requests (one reachability pass).
ProbeOutcome ScaleRun::Probe(const std::vector<std::pair<int, int>>& pairs, double deadlineSeconds,
                             double roundSeconds, int attemptsPerPair) {
  ProbeOutcome out;
  // The pairs must be distinct: pending is a set and would merge duplicates, while total would
  // still count them.
  out.total = pairs.size();
  const auto start = Clock::now();
  // Address in network byte order to member index, used to check who answered. A member without an
  // overlay address is left out because inet_pton rejects the empty string.
  std::map<uint32_t, int> byOverlay;
  for (const Member& m : members_) {
    in_addr a{};
    if (inet_pton(AF_INET, m.overlay.c_str(), &a) == 1) byOverlay[a.s_addr] = m.index;
  }
  std::set<std::pair<int, int>> pending(pairs.begin(), pairs.end());
  std::map<std::pair<int, int>, int> attempts;
  // (source, sequence) -> the target and when it was sent
  std::map<std::pair<int, uint16_t>, std::pair<int, Clock::time_point>> sent;
  std::vector<pollfd> fds;
  // Same order as members_, so a position in fds is also the index of the member that sent the
  // request.
  for (const Member& m : members_) fds.push_back({m.icmp, POLLIN, 0});

  while (!pending.empty() && SecondsSince(start) < deadlineSeconds && !g_interrupted.load()) {
    bool anySent = false;
    for (auto [i, j] : pending) {
      // A pair that has used up its tries stays pending and ends up in unreachable. With 2 tries
      // and 1 s rounds, the third round sends nothing and the probe ends after about 2 s, before a
      // 3 s deadline.
      if (attemptsPerPair > 0 && attempts[{i, j}] >= attemptsPerPair) continue;
      ++attempts[{i, j}];
      uint8_t packet[64] = {};
      const uint16_t seq = ++icmpSeq_;
      packet[0] = ICMP_ECHO;
      packet[4] = static_cast<uint8_t>(icmpId_ >> 8);
      packet[5] = static_cast<uint8_t>(icmpId_);
      packet[6] = static_cast<uint8_t>(seq >> 8);
      packet[7] = static_cast<uint8_t>(seq);
      // Computed once id and sequence are in place and while bytes 2 and 3 are still zero; the sum
      // covers the whole packet.
      const uint16_t sum = Checksum(packet, sizeof packet);
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, members_[j].overlay.c_str(), &to.sin_addr);
      // Stored before sending, so the entry exists by the time a reply can arrive. If the send
      // fails, the pair merely stays pending and is tried again in the next round.
      sent[{i, seq}] = {j, Clock::now()};
      sendto(members_[i].icmp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      anySent = true;
    }
    if (!anySent) break;
    const auto roundEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(roundSeconds));
    while (Clock::now() < roundEnd && !pending.empty()) {
      // Rounded down to whole milliseconds, the last fraction of a round would become 0 and the
      // loop would spin; the minimum of 1 prevents that.
      int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(roundEnd - Clock::now()).count());
      if (poll(fds.data(), fds.size(), std::max(wait, 1)) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n;
        // Empties the socket, since many replies may be waiting behind one poll; the non-blocking
        // read fails once there are no more.
        while ((n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)) > 0) {
          // A raw IPv4 socket delivers the IP header as well. Its length is in the low four bits,
          // in units of 4 bytes: 0x45 means 20, so the ICMP header begins at byte 20.
          const size_t ihl = static_cast<size_t>(buffer[0] & 0x0f) * 4;
          // Also skips the echo requests of other members, which reach this raw socket too.
          if (static_cast<size_t>(n) < ihl + 8 || buffer[ihl] != ICMP_ECHOREPLY) continue;
          const uint16_t id = static_cast<uint16_t>(buffer[ihl + 4] << 8 | buffer[ihl + 5]);
          const uint16_t seq = static_cast<uint16_t>(buffer[ihl + 6] << 8 | buffer[ihl + 7]);
          if (id != icmpId_) continue;
          auto it = sent.find({static_cast<int>(i), seq});
          if (it == sent.end()) continue;
          auto source = byOverlay.find(from.sin_addr.s_addr);
          // The reply has to come from the overlay address of the member that was asked, not just
          // carry a known sequence number.
          if (source == byOverlay.end() || source->second != it->second.first) continue;
          const std::pair<int, int> pair{static_cast<int>(i), it->second.first};
          // A pair asked in several rounds may answer more than once; erase returns 0 after the
          // first answer, so only that one is recorded.
          if (pending.erase(pair)) {
            out.rttMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - it->second.second).count());
            out.reachedAt[pair] = SecondsSince(start);
          }
          sent.erase(it);
        }
      }
    }
  }
  out.reachable = out.total - pending.size();
  if (pending.empty()) out.allReachableAfter = SecondsSince(start);
  out.unreachable.assign(pending.begin(), pending.end());
  return out;
}

// Takes one sample of a member. Whatever cannot be read stays 0: a counter missing from the nft
// output, or the process figures when there is no process.
Sample ScaleRun::Measure(const Member& m) {
  Sample s;
  s.at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  qmtest::CommandResult r = lab_.Exec(m.ns, "nft", {"list", "counters", "table", "inet", "qmscale"});
  // Finds the number in text such as "counter txbytes { packets 10 bytes 840 }". The search for
  // the keyword starts at the brace after the name, so it cannot hit the "bytes " in the counter's
  // own name.
  auto bytesOf = [&](const std::string& name, bool packets) -> uint64_t {
    size_t at = r.output.find("counter " + name);
    if (at == std::string::npos) return 0;
    at = r.output.find('{', at);
    if (at == std::string::npos) return 0;
    size_t k = r.output.find(packets ? "packets " : "bytes ", at);
    // 8 and 6 are the lengths of "packets " and "bytes ", so parsing starts at the first digit.
    return k == std::string::npos ? 0 : std::strtoull(r.output.c_str() + k + (packets ? 8 : 6), nullptr, 10);
  };
  s.txBytes = bytesOf("txbytes", false);
  s.handshakes = bytesOf("handshakes", true);
  if (m.process) {
    const std::string proc = "/proc/" + std::to_string(m.process->pid());
    std::string stat = ReadText(proc + "/stat");
    // The process name is in parentheses and may itself contain spaces or a closing parenthesis,
    // so only the last one marks its end.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::string field;
      uint64_t utime = 0, stime = 0;
      // The text after the name starts with field 3 of /proc/<pid>/stat, hence the start of the
      // count; 14 and 15 are user and system time in clock ticks.
      for (int k = 3; k <= 15 && in >> field; ++k) {
        if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
      }
      s.cpuTicks = utime + stime;
    }
    std::string status = ReadText(proc + "/status");
    // The kernel gives this value in kB; 32768 becomes 32 MiB.
    size_t k = status.find("VmRSS:");
    if (k != std::string::npos) s.rssMiB = std::strtod(status.c_str() + k + 6, nullptr) / 1024.0;
  }
  return s;
}

// The idle cost per member: nothing but the engine's own traffic for idleSeconds, either right after the phase's
// pings (the sessions still probe) or once the network has been quiet for settleSeconds.
void ScaleRun::IdleReport(bool settled) {
  if (opt_.idleSeconds <= 0) return;
  if (settled && opt_.settleSeconds > 0) {
    std::printf("  (quiet for %d s before the idle window)\n", opt_.settleSeconds);
    if (!Nap(opt_.settleSeconds)) return;
  }
  std::vector<Sample> before, after;
  for (const Member& m : members_) before.push_back(Measure(m));
  if (!Nap(opt_.idleSeconds)) return;
  for (const Member& m : members_) after.push_back(Measure(m));
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<double> bytesPerMin, handshakesPerMin, rss, cpu;
  for (size_t i = 0; i < members_.size(); ++i) {
    // Each member's own interval is used, because sampling runs nft once per member and the later
    // ones are read noticeably after the first.
    const double minutes = (after[i].at - before[i].at) / 60.0;
    if (minutes <= 0) continue;
    bytesPerMin.push_back(static_cast<double>(after[i].txBytes - before[i].txBytes) / minutes);
    handshakesPerMin.push_back(static_cast<double>(after[i].handshakes - before[i].handshakes) / minutes);
    rss.push_back(after[i].rssMiB);
    // Ticks divided by hz are CPU seconds: with 100 ticks per second, 30 ticks over a 30 s window
    // are 0.3 s, or 1 %.
    cpu.push_back(100.0 * static_cast<double>(after[i].cpuTicks - before[i].cpuTicks) / hz / (minutes * 60.0));
    if (members_[i].firstRss <= 0) members_[i].firstRss = after[i].rssMiB;
  }
  auto line = [&](const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("  %s %-18s median %9.1f  max %9.1f %s\n", settled ? "idle at rest" : "idle after pings", what, Percentile(v, 0.5), Percentile(v, 1.0), unit);
  };
  line("bytes sent", bytesPerMin, "B/min per member");
  line("handshakes sent", handshakesPerMin, "/min per member");
  line("resident memory", rss, "MiB per member");
  line("CPU", cpu, "% of one core per member");
  const double worst = Percentile(bytesPerMin, 1.0) / 60.0;
  // Only a network at rest is held to the traffic target; right after the pings the sessions are
  // still probing. The targets are printed and do not change the exit code.
  if (settled) {
    std::printf("  target idle traffic <= 2048 B/s per member: %s (max %.0f B/s)\n", worst <= 2048 ? "met" : "MISSED",
                worst);
  }
  std::printf("  target resident memory <= 32 MiB per member: %s\n", Percentile(rss, 1.0) <= 32 ? "met" : "MISSED");
  std::fflush(stdout);
}

// Takes the times from a probe that kept asking until the pairs answered, so a time above 30 s is
// the length of an outage counted from the start of that probe. The list is printed only after a
// soak.
void ScaleRun::RecordLongOutages(const std::string& phase, const ProbeOutcome& p) {
  for (const auto& [pair, at] : p.reachedAt) {
    if (at > 30) {
      longOutages_.push_back(phase + " " + members_[pair.first].tag + "->" + members_[pair.second].tag + " " +
                             std::to_string(static_cast<int>(at)) + " s");
    }
  }
  for (auto [i, j] : p.unreachable) longOutages_.push_back(phase + " " + members_[i].tag + "->" + members_[j].tag + " never");
}

// For passes repeated through a fault: a pair unanswered in consecutive passes for more than 30 s is recorded once.
void ScaleRun::TrackOutages(const std::string& phase, const ProbeOutcome& pass, DownSince& down, bool last) {
  const auto now = Clock::now();
  std::set<std::pair<int, int>> failing(pass.unreachable.begin(), pass.unreachable.end());
  for (auto it = down.begin(); it != down.end();) {
    // An outage ends when the pair is missing from the failing set or when the caller says this
    // was the last pass. The closing call hands in an empty outcome, which closes whatever is
    // still open.
    const bool over = !failing.count(it->first) || last;
    if (over && std::chrono::duration<double>(now - it->second).count() > 30) {
      longOutages_.push_back(phase + " " + members_[it->first.first].tag + "->" + members_[it->first.second].tag +
                             " " + std::to_string(static_cast<int>(std::chrono::duration<double>(now - it->second).count())) + " s");
    }
    it = over ? down.erase(it) : std::next(it);
  }
  if (!last) {
    // emplace leaves an existing entry alone, so the time of the first failed pass is kept: a pair
    // failing at 5, 9 and 38 s and answering at 42 s is recorded with 37 s.
    for (const auto& pair : failing) down.emplace(pair, now);
  }
}

// Ends a phase: one full pass for the figures, and the verdict on the recovery.
bool ScaleRun::Phase(const std::string& name, double targetSeconds, const ProbeOutcome& recovery, bool settled) {
  RecordLongOutages(name, recovery);
  // At most 6 requests per pair within 10 s, so one lost packet does not make a pair unreachable.
  ProbeOutcome pass = Probe(AllPairs(), 10, 1.0, 6);
  // Recovery has to have been complete at some point and the final pass has to reach every pair as
  // well. Missing the target time alone is printed but does not fail the phase.
  const bool ok = recovery.allReachableAfter >= 0 && pass.reachable == pass.total;
  std::printf("[%s] pairs reachable %zu/%zu, rtt median %.2f ms p99 %.2f ms, all reachable after %s (target %.0f s: %s)\n",
              name.c_str(), pass.reachable, pass.total, Percentile(pass.rttMs, 0.5), Percentile(pass.rttMs, 0.99),
              recovery.allReachableAfter < 0 ? "never" : (std::to_string(recovery.allReachableAfter).substr(0, 5) + " s").c_str(),
              targetSeconds, recovery.allReachableAfter >= 0 && recovery.allReachableAfter <= targetSeconds ? "met" : "MISSED");
  // A recovery that never completed is -1 and does not enter here; pairs that fail the final pass
  // are listed further down.
  if (recovery.allReachableAfter > targetSeconds) {
    // The slowest pairs, for a look into their members' logs.
    std::vector<std::pair<double, std::pair<int, int>>> slow;
    for (const auto& [pair, at] : recovery.reachedAt) slow.push_back({at, pair});
    // Sorting through reverse iterators puts the largest times first.
    std::sort(slow.rbegin(), slow.rend());
    for (size_t k = 0; k < slow.size() && k < 5 && slow[k].first > targetSeconds; ++k) {
      std::printf("  slow %s -> %s: %.1f s\n", members_[slow[k].second.first].tag.c_str(),
                  members_[slow[k].second.second].tag.c_str(), slow[k].first);
    }
  }
  for (size_t k = 0; k < pass.unreachable.size() && k < 10; ++k) {
    std::printf("  unreachable %s -> %s\n", members_[pass.unreachable[k].first].tag.c_str(),
                members_[pass.unreachable[k].second].tag.c_str());
  }
  std::fflush(stdout);
  if (!ok) failed_ = true;
  // Comes after the final pass so that the pings do not fall into the measured window.
  IdleReport(settled);
  return ok;
}

// Counts a pair only when both members report the other as direct. A member whose status cannot be
// parsed contributes nothing, so its pairs count as not direct.
int ScaleRun::CountDirect(const std::vector<std::pair<int, int>>& pairs) {
  std::map<int, std::set<std::string>> direct;  // member -> peers it reaches directly
  for (Member& m : members_) {
    qm::JsonValue doc;
    if (!qm::ParseJson(Status(m), doc) || doc.Get("networks").items.empty()) continue;
    for (const qm::JsonValue& p : doc.Get("networks").items.front().Get("members").items) {
      if (p.GetBool("direct")) direct[m.index].insert(p.GetString("ip"));
    }
  }
  int n = 0;
  // The && yields 0 or 1, which is added for each pair.
  for (auto [i, j] : pairs) n += direct[i].count(members_[j].overlay) && direct[j].count(members_[i].overlay);
  return n;
}

// The relay most members say they use ("host:port"), empty when none.
std::string ScaleRun::RelayInUse() {
  std::map<std::string, int> votes;
  for (Member& m : members_) {
    qm::JsonValue doc;
    if (!qm::ParseJson(Status(m), doc) || doc.Get("networks").items.empty()) continue;
    for (const qm::JsonValue& p : doc.Get("networks").items.front().Get("relayPools").items) {
      if (p.GetBool("inUse")) ++votes[p.GetString("host") + ":" + std::to_string(p.GetInt("port"))];
    }
  }
  // Only a strictly larger count replaces the current best, so a tie goes to the text that sorts
  // first.
  std::string best;
  for (const auto& [k, v] : votes)
    if (best.empty() || v > votes[best]) best = k;
  return best;
}

// A quarter of the pairs lose their direct path and go through the relay; the relay in use dies while a
// sequenced stream crosses it, and the controller goes on listing it (the members find out for themselves); then
// the paths and the relay come back.
bool ScaleRun::PhasePaths(int cycle) {
  auto pairs = QuarterOfPairs(cycle);
  BlockPairs(pairs);
  ProbeOutcome blocked = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  bool ok = Phase("paths dropped (" + std::to_string(pairs.size()) + " pairs via relay)",
                  kPeerTimeoutSeconds + kRecoveryMarginSeconds, blocked);
  // The blocks may stay in place on an interrupt, because Run then ends and the namespaces are
  // removed.
  if (g_interrupted.load()) return false;

  // A sequenced UDP stream m0 -> m1 (their direct path is dropped) across the relay switch.
  Member& a = members_[0];
  Member& b = members_[1];
  int tx = -1, rx = -1;
  lab_.RunIn(a.ns, [&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  lab_.RunIn(b.ns, [&] {
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kStreamPort);
    // Bound to the overlay address, so frames sent there through the overlay are what this socket
    // receives.
    inet_pton(AF_INET, b.overlay.c_str(), &at.sin_addr);
    if (rx >= 0 && bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(rx);
      // With rx at -1 the receiver thread ends at once and the stream is reported as missed.
      rx = -1;
    }
  });
  // Two flags, because the receiver has to outlast the sender.
  std::atomic<bool> streaming{true}, receiving{true};
  std::atomic<uint32_t> sentCount{0};
  // Written by the receiver thread alone and read here only after join, so it needs no lock.
  std::vector<uint32_t> received;
  std::thread sender([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kStreamPort);
    inet_pton(AF_INET, b.overlay.c_str(), &to.sin_addr);
    for (uint32_t seq = 0; streaming.load() && tx >= 0; ++seq) {
      uint8_t frame[200] = {};
      // Host byte order will do, since both ends run on the same machine.
      std::memcpy(frame, &seq, sizeof seq);
      sendto(tx, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sentCount.store(seq + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // 200 frames per second
    }
  });
  std::thread receiver([&] {
    // The 100 ms limit on poll lets the thread notice that receiving has been cleared even when no
    // frames arrive.
    pollfd p{rx, POLLIN, 0};
    while (rx >= 0 && receiving.load()) {
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t frame[2048];
      ssize_t n = recv(rx, frame, sizeof frame, 0);
      uint32_t seq = 0;
      if (n >= 4) {
        std::memcpy(&seq, frame, sizeof seq);
        received.push_back(seq);
      }
    }
  });
  // Lets the stream run through the relay, up to about 400 frames, before that relay is killed.
  Nap(2);
  std::string inUse = RelayInUse();
  // Relay 0 is the choice when no member reports a relay in use or the text matches none of ours.
  int victim = 0;
  for (int k = 0; k < kRelayCount; ++k)
    if (inUse == std::string(kControllerIp) + ":" + std::to_string(kRelayBasePort + k)) victim = k;
  relays_[victim]->Stop(500);
  std::printf("  relay %d (%s) killed, still in the controller's pool\n", victim + 1, inUse.c_str());
  ProbeOutcome after = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  Nap(2);
  streaming.store(false);
  sender.join();
  // Time for frames still under way. Stopping the receiver together with the sender would count
  // them as lost.
  Nap(1);
  receiving.store(false);
  receiver.join();
  if (tx >= 0) close(tx);
  if (rx >= 0) close(rx);
  // Separates loss from duplication: 1000 sent and 1001 received with 999 distinct numbers means 1
  // lost and 2 duplicated.
  std::set<uint32_t> distinct(received.begin(), received.end());
  const uint32_t sent = sentCount.load();
  const bool streamOk = tx >= 0 && rx >= 0 && sent == distinct.size() && received.size() == distinct.size();
  std::printf("  sequenced stream m0->m1 across the relay switch: sent %u, lost %u, duplicated %zu (target 0/0: %s); "
              "relay now %s\n",
              sent, sent - static_cast<uint32_t>(distinct.size()), received.size() - distinct.size(),
              streamOk ? "met" : "MISSED", RelayInUse().c_str());
  // Kept for the summary at the end; the stream result does not affect the phase verdict.
  streamLost_ += sent - static_cast<uint32_t>(distinct.size());
  streamDuplicated_ += received.size() - distinct.size();
  // Phase stands to the left of && so that it runs even when ok is already false.
  ok = Phase("relay " + std::to_string(victim + 1) + " killed", kPeerTimeoutSeconds + kRecoveryMarginSeconds,
             after) && ok;
  if (g_interrupted.load()) return false;

  // Paths and relay come back together, before the probe that measures the return.
  UnblockAll();
  StartRelay(victim);  // back in the pool for the next cycle
  OfferRelays(-1);
  ProbeOutcome back = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  // The relayed pairs return to their direct path once it carries traffic again.
  const auto start = Clock::now();
  int direct = 0;
  while (SecondsSince(start) < kPeerTimeoutSeconds + kRecoveryMarginSeconds && Nap(1)) {
    // Leaves early once all blocked pairs are direct again. The count is only reported; the
    // verdict below rests on reachability.
    if ((direct = CountDirect(pairs)) == static_cast<int>(pairs.size())) break;
  }
  std::printf("  direct again: %d/%zu pairs after %.1f s\n", direct, pairs.size(), SecondsSince(start));
  return Phase("paths and relay restored", kPeerTimeoutSeconds + kRecoveryMarginSeconds, back) && ok;
}

bool ScaleRun::PhaseRestarts(int cycle) {
  std::vector<int> which;
  const int k = std::min(opt_.restarts, opt_.members);
  // Moves on by k members each cycle and wraps: with 64 members and k = 10, cycle 0 takes 0 to 9
  // and cycle 6 takes 60 to 63 and then 0 to 5.
  for (int r = 0; r < k; ++r) which.push_back((cycle * k + r) % opt_.members);
  // All of them are stopped before the first is started again, so they are down at the same time.
  for (int i : which) members_[i].process->Stop(5000);
  for (int i : which) StartMember(members_[i]);
  const auto start = Clock::now();
  // A member that does not come back fails the run, yet the probe still goes ahead to show which
  // pairs are affected.
  if (!WaitJoined(which, kPhaseDeadlineSeconds)) failed_ = true;
  const double joinedAfter = SecondsSince(start);
  ProbeOutcome after = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  // A restarted member resumes above the counters it used before: no peer drops its packets as replays.
  int replays = 0;
  for (Member& m : members_) {
    std::istringstream log(ReadText(m.dir + ".log"));
    // Has to match the text the members write to their logs. The logs are read from the beginning,
    // so the number covers the run so far and not just this cycle.
    for (std::string line; std::getline(log, line);) replays += line.find("重放窗口丢弃") != std::string::npos;
  }
  // The probe began only after the join, so the join time is added to give the recovery from the
  // restart itself.
  if (after.allReachableAfter >= 0) after.allReachableAfter += joinedAfter;
  std::printf("  %d members restarted; replay-window drops logged by all members so far: %d\n", k, replays);
  return Phase(std::to_string(k) + " members restarted", kPeerTimeoutSeconds + kRecoveryMarginSeconds, after);
}

// Checks that members who already know each other stay connected while the controller does not
// answer. Short passes run through the stall, then the fault is cleared and the usual recovery
// probe follows.
bool ScaleRun::PhaseStall() {
  // Every request is held for the length of the stall before its reply.
  qmtest::TestFault stall;
  stall.kind = qmtest::TestFault::StallBeforeReply;
  stall.times = -1;
  stall.stallMs = opt_.stallSeconds * 1000;
  controller_.AddFault(stall);
  const auto start = Clock::now();
  // Marks that no pass has run yet, as with a stall of 0 seconds; it is then printed as 0 and not
  // taken as a failure.
  size_t worst = SIZE_MAX;
  ProbeOutcome last;
  DownSince down;
  while (SecondsSince(start) < opt_.stallSeconds && !g_interrupted.load()) {
    last = Probe(AllPairs(), 3, 1.0, 2);
    worst = std::min(worst, last.reachable);
    TrackOutages("controller stalled", last, down, false);
    Nap(1);
  }
  TrackOutages("controller stalled", ProbeOutcome(), down, true);
  controller_.ClearFaults();
  std::printf("  controller stalled %d s: fewest pairs reachable during the stall %zu/%zu\n", opt_.stallSeconds,
              worst == SIZE_MAX ? 0 : worst, last.total);
  // Losing even one pair during the stall fails the run. PhaseLoss only prints its corresponding
  // figure, because there a ping may be lost by chance.
  if (worst != SIZE_MAX && worst < last.total) failed_ = true;
  ProbeOutcome after = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  return Phase("controller stalled", kRecoveryMarginSeconds, after);
}

bool ScaleRun::PhaseLoss() {
  const std::string pct = std::to_string(opt_.lossPct);
  std::string hub = lab_.hub();
  // The generator yields 0 to 99, so a limit of 5 drops 0 to 4, which is 5 % of the frames
  // crossing the bridge. A direct ping crosses it twice, there and back, and so gets through about
  // 0.95 * 0.95 = 90 % of the time.
  Nft(hub,
      "add table bridge qmscaleloss\n"
      "add chain bridge qmscaleloss lossy { type filter hook forward priority 0; policy accept; }\n"
      "add rule bridge qmscaleloss lossy numgen random mod 100 < " + pct + " drop\n");
  // Longer than a silent peer's time-out: loss alone must not end a session.
  const auto start = Clock::now();
  size_t worst = SIZE_MAX, total = 0;
  DownSince down;
  while (SecondsSince(start) < kPeerTimeoutSeconds + 2 && !g_interrupted.load()) {
    ProbeOutcome pass = Probe(AllPairs(), 4, 1.0, 4);
    worst = std::min(worst, pass.reachable);
    total = pass.total;
    TrackOutages("loss", pass, down, false);
  }
  TrackOutages("loss", ProbeOutcome(), down, true);
  std::printf("  %s %% loss: fewest pairs answering within 4 tries %zu/%zu\n", pct.c_str(),
              worst == SIZE_MAX ? 0 : worst, total);
  // The loss is still in force here and during the final pass of Phase, so the verdict is reached
  // under loss.
  ProbeOutcome lossy = Probe(AllPairs(), kPhaseDeadlineSeconds, 1.0);
  bool ok = Phase(pct + " % loss on the bridge", kRecoveryMarginSeconds, lossy);
  // Removed before the next cycle; otherwise the next call would add a second drop rule to the
  // same chain and the loss would build up.
  Nft(hub, "delete table bridge qmscaleloss\n");
  return ok;
}

int ScaleRun::Run() {
  if (!Setup()) return 1;
  const auto joinStart = Clock::now();
  std::vector<int> all;
  for (Member& m : members_) {
    if (!StartMember(m)) return 1;
    all.push_back(m.index);
  }
  // Without a complete join the phases would have nothing to measure, so the run ends here with 1.
  if (!WaitJoined(all, 120)) return 1;
  std::printf("%d members joined in %.1f s (work folder %s)\n", opt_.members, SecondsSince(joinStart), work_.c_str());
  ProbeOutcome join = ProbeAll(kPhaseDeadlineSeconds);
  // The only phase with the long quiet period before its idle window. A failure here is remembered
  // in failed_, but the fault phases still run.
  Phase("joined", kJoinTargetSeconds, join, true);

  const auto soakStart = Clock::now();
  int cycle = 0;
  // One cycle runs even without --soak. The soak time is checked only between cycles, so the last
  // one runs to its end and may go past it.
  do {
    if (opt_.soakMinutes > 0) std::printf("--- cycle %d (%.1f min)\n", cycle + 1, SecondsSince(soakStart) / 60);
    PhasePaths(cycle);
    if (g_interrupted.load()) break;
    PhaseRestarts(cycle);
    if (g_interrupted.load()) break;
    PhaseStall();
    if (g_interrupted.load()) break;
    PhaseLoss();
    ++cycle;
  } while (!g_interrupted.load() && SecondsSince(soakStart) < opt_.soakMinutes * 60);

  if (opt_.soakMinutes > 0) {
    std::printf("soak: %d cycles in %.1f min\n", cycle, SecondsSince(soakStart) / 60);
    std::printf("  pairs unreachable for more than 30 s: %zu\n", longOutages_.size());
    for (size_t k = 0; k < longOutages_.size() && k < 40; ++k) std::printf("    %s\n", longOutages_[k].c_str());
    int grown = 0;
    for (Member& m : members_) {
      Sample s = Measure(m);
      // A baseline of 0 means that no idle window was measured, and the member is skipped. From 20
      // MiB on, anything above 22 MiB counts as grown.
      if (m.firstRss > 0 && s.rssMiB > m.firstRss * 1.1) {
        ++grown;
        std::printf("    %s grew from %.1f to %.1f MiB\n", m.tag.c_str(), m.firstRss, s.rssMiB);
      }
    }
    std::printf("  members whose memory grew by more than 10 %%: %d\n", grown);
  }
  std::printf("sequenced stream across relay switches: %llu lost, %llu duplicated in all\n",
              static_cast<unsigned long long>(streamLost_), static_cast<unsigned long long>(streamDuplicated_));
  // Sanitizer reports land on the members' standard error.
  int reports = 0;
  for (Member& m : members_) {
    std::istringstream out(ReadText(m.dir + ".out"));
    for (std::string line; std::getline(out, line);) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
        ++reports;
        std::printf("  %s: %s\n", m.tag.c_str(), line.c_str());
      }
    }
  }
  std::printf("sanitizer reports: %d\n", reports);
  if (reports > 0) failed_ = true;
  // An interrupted run did not get through its phases, so it cannot report success.
  if (g_interrupted.load()) failed_ = true;
  std::printf("%s\n", failed_ ? "RESULT: some pairs were unreachable at the end of a phase" : "RESULT: every phase ended with every pair reachable");
  return failed_ ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qm-network-scale [--members N] [--idle-seconds S] [--settle-seconds S] [--stall-seconds S]\n"
               "                        [--restarts K]\n"
               "                        [--loss-pct P] [--soak MINUTES] [--keep DIR] [--member PATH] [--relay PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a name in last place is an error.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    char* end = nullptr;
    double number = std::strtod(v.c_str(), &end);
    // The whole text has to be a number: "5x" leaves end at the x and is refused.
    const bool isNumber = end && *end == '\0' && number >= 0;
    // A value out of range matches none of the branches and falls through to Usage, as with
    // --members 1.
    if (a == "--members" && isNumber && number >= 2 && number <= 250) o.members = static_cast<int>(number);
    else if (a == "--idle-seconds" && isNumber) o.idleSeconds = static_cast<int>(number);
    else if (a == "--settle-seconds" && isNumber) o.settleSeconds = static_cast<int>(number);
    else if (a == "--stall-seconds" && isNumber) o.stallSeconds = static_cast<int>(number);
    else if (a == "--restarts" && isNumber) o.restarts = static_cast<int>(number);
    else if (a == "--loss-pct" && isNumber && number <= 100) o.lossPct = static_cast<int>(number);
    else if (a == "--soak" && isNumber) o.soakMinutes = number;
    else if (a == "--keep") o.keep = v;
    else if (a == "--member") o.memberPath = v;
    else if (a == "--relay") o.relayPath = v;
    else return Usage();
  }
  const std::string why = qmtest::NetnsUnavailableReason();
  if (!why.empty()) {
    std::printf("qm-network-scale: skipped: %s\n", why.c_str());
    // Test runners commonly read 77 as skipped. The options are parsed before this, so a wrong
    // command line returns 2 even where namespaces are unavailable.
    return 77;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a closed pipe or connection then returns an error instead of killing the driver
  // before Cleanup has run.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering makes the progress visible as it happens when the output goes to a file or
  // pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A local object, so its destructor takes the laboratory down before the program exits with the
  // result.
  ScaleRun run(o);
  return run.Run();
}
