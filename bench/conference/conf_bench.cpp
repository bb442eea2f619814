// Conference host benchmark. The host runs in a child process of its own, so that its CPU time and peak
// memory are its own; the members are in this process.
//   voice: ten members each send a 20 ms voice block every 20 ms for ten seconds, stamped with the send time and
//          numbered; each member measures the age of every relayed block. Each block also goes, at the same moment,
//          over a direct loopback link of its sender's own, so every relayed block has the network time of its own
//          hop beside it: what the host adds is taken per block (its age less two of its own direct hops) and its
//          percentiles are those of these per-block figures.
//   file:  a 100 MB file from the host to three members, next to three socat transfers of the same file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conference/engine/conference_client.h"
#include "conference/engine/conference_host.h"
#include "platform/clock.h"
#include "tests/support/media/memory_pcm.h"

namespace qmconf {
// Forks a conference host into a child and steers it over two pipes: the bound port comes up
// first, one-letter commands go down ('s' sends the file, 'q' ends the run), and one line of queue
// depths and peak memory comes back. The voice and file runs each spawn a host of their own, play
// the members in this process and print their figures once that line is read. Each fork happens
// while this process has no other thread running. Stamps and ages can be compared because the
// sending and reading threads share one process and one monotonic clock.
struct ConferenceHostTestAccess {
  // Members without a queue are skipped, so the result can be shorter than the member list.
  static std::vector<size_t> QueueDepths(ConferenceHost& h) {
    std::vector<size_t> out;
    for (auto& m : h.MembersSnapshot())
      if (m.queue) out.push_back(m.queue->QueuedCount());
    return out;
  }
};
}  // namespace qmconf

using namespace qmconf;
namespace fs = std::filesystem;

namespace {

constexpr int kMembers = 10;
constexpr int kSeconds = 10;

uint64_t NowNs() { return platform::MonotonicNs(); }

// Parsing starts after the last ')' because the process name in field 2 may itself hold spaces and
// brackets. The result covers all the threads of the process; an unreadable or short line gives 0.
// With 100 ticks a second the step is 10 ms, about 0.1% of a core over a ten second run.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    f.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the line; f[0] is field 3.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// The high-water mark of resident memory in KiB; atol skips the blanks after the colon and stops
// before the unit. A missing file or line gives -1.
long PeakKib(const std::string& statusPath) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Stats {
  double median = 0, p99 = 0, max = 0;
};
// Sorts its own copy, so the caller's order is kept. For ten values the median is v[5], the upper
// of the two middle ones, and p99 is v[9], which is also the maximum. An empty list gives zeros.
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, size_t(v.size() * 0.99))];
  s.max = v.back();
  return s;
}

// A member from bare sockets: joins, then sends stamped voice and reads what the host relays.
struct VoiceMember {
  int sock = -1;
  int id = 0;
  std::atomic<uint64_t> received{0};
  // The PIN in the greeting must be the one HostChild passes to Start. The id in the reply becomes
  // the sender byte of this member's blocks: "OK 7" gives id 7 and the name "m7".
  bool Join(uint16_t port) {
    std::string err;
    sock = ConnectConferenceHost("127.0.0.1", err, port);
    if (sock < 0) return false;
    std::string hello = "QMCF2 1234\n";
    SendAll(sock, hello.data(), hello.size());
    char line[64];
    if (!ReadLineFromSocket(sock, line, sizeof line) || std::strncmp(line, "OK ", 3) != 0) return false;
    id = std::atoi(line + 3);
    std::string name = "NAME m" + std::to_string(id) + "\n";
    return SendAll(sock, name.data(), name.size());
  }
};

// Voice block: sender id, then the send time (ns) and the block's number in the sample bytes.
Bytes StampedBlock(uint8_t sender, uint32_t number) {
  // Byte 0 is the sender, bytes 1 to 8 the time, bytes 9 to 12 the number, and the rest stays
  // zero. The length is that of a full audio block, which ReadArrivals insists on. ReadArrivals
  // must use the same offsets, and both rely on the host relaying the samples unchanged.
  Bytes p(1 + kAudioBlockBytes, 0);
  p[0] = sender;
  uint64_t t = NowNs();
  std::memcpy(&p[1], &t, sizeof t);
  std::memcpy(&p[9], &number, sizeof number);
  return p;
}

// One block as a receiver saw it.
struct Arrival {
  uint8_t sender = 0;
  uint32_t number = 0;
  double ageMs = 0;
};

// Runs on a thread of its own until a read fails or `stop` is seen between two frames. A blocked
// read does not notice the flag, so the caller must also shut the socket down. `out` has no lock:
// it may be read only after this thread is joined.
void ReadArrivals(int sock, uint8_t own, std::vector<Arrival>& out, std::atomic<bool>& stop,
                  std::atomic<uint64_t>& n) {
  Bytes payload;
  while (!stop) {
    uint8_t type;
    if (ReadFrame(sock, type, payload) != 1) return;
    // The host's own microphone (id 0) sends silence without a stamp.
    if (type != uint8_t(ConfMsgType::Audio) || payload.size() != 1 + kAudioBlockBytes || payload[0] == own ||
        payload[0] == 0)
      continue;
    uint64_t stamp;
    Arrival a;
    std::memcpy(&stamp, &payload[1], sizeof stamp);
    std::memcpy(&a.number, &payload[9], sizeof a.number);
    a.sender = payload[0];
    a.ageMs = double(NowNs() - stamp) / 1e6;
    out.push_back(a);
    ++n;
  }
}

// A loopback TCP pair: the sender's end and the receiver's end of one direct hop.
bool DirectPair(int& sender, int& receiver) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  // Port 0 let the kernel choose, so the real port is read back here. The connect below completes
  // against the listen backlog before accept is called, which is why one thread can make both
  // ends.
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::string err;
  sender = ConnectConferenceHost("127.0.0.1", err, ntohs(a.sin_port));
  receiver = sender < 0 ? -1 : ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return sender >= 0 && receiver >= 0;
}

// The host process: reports its port, runs until told to stop, samples its queue depths, reports them.
[[noreturn]] void HostChild(int toParent, int fromParent, bool withAudio, const std::string& file) {
  // Installed before the host is built and removed only after it has stopped.
  std::shared_ptr<qmtest::MemoryPcm> pcm;
  if (withAudio) pcm = qmtest::MemoryPcm::Install();
  ConfHostOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  o.allowLoopback = true;
  o.membersPerAddress = kMaxMemberId;  // the members all come from loopback
  o.useCamera = false;
  o.useAudio = withAudio;
  ConferenceHost host(o);
  std::string err;
  if (!host.Start("1234", "bench host", err)) {
    fprintf(stderr, "host: %s\n", err.c_str());
    _exit(1);
  }
  // Sent only after Start succeeded, so the parent's read of the port is also its signal that the
  // host is ready. When Start fails, the exit closes the pipe and that read comes up short.
  uint16_t port = host.BoundPort();
  if (::write(toParent, &port, sizeof port) != sizeof port) _exit(1);
  size_t maxDepth = 0;
  double depthSum = 0;
  uint64_t samples = 0;
  size_t maxBytes = 0;
  char cmd = 0;
  for (;;) {
    pollfd p{fromParent, POLLIN, 0};
    // The timeout paces the sampling at about 20 rounds a second, and a command ends the wait
    // early. A closed pipe counts as 'q', so the host does not run on after its parent is gone.
    if (::poll(&p, 1, 50) > 0) {
      if (::read(fromParent, &cmd, 1) != 1 || cmd == 'q') break;
      if (cmd == 's') {
        std::string e;
        if (!host.SendFile(file, e)) fprintf(stderr, "host: %s\n", e.c_str());
      }
    }
    // Each member's queue counts as one sample, so the mean is over members and rounds alike. A
    // peak that comes and goes between two rounds is not seen.
    for (size_t d : ConferenceHostTestAccess::QueueDepths(host)) {
      maxDepth = std::max(maxDepth, d);
      depthSum += double(d);
      ++samples;
    }
    maxBytes = std::max(maxBytes, host.QueuedBytesTotal());
  }
  host.Stop();
  char report[256];
  // The order of the four fields is the one both sscanf calls in the parent expect. Peak memory
  // can be read after Stop because the high-water mark does not fall when memory is freed.
  int n = snprintf(report, sizeof report, "%zu %.2f %zu %ld\n", maxDepth, samples ? depthSum / double(samples) : 0.0,
                   maxBytes, PeakKib("/proc/self/status"));
  if (::write(toParent, report, size_t(n)) < 0) _exit(1);
  if (pcm) qmtest::MemoryPcm::Uninstall();
  // Plain exit would also flush the stdio buffers copied by the fork, so voice results still
  // waiting in a redirected stdout would be printed twice.
  _exit(0);
}

struct Child {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  uint16_t port = 0;
  bool Spawn(bool withAudio, const std::string& file) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    // Each side closes the ends it does not use. If the parent kept its copy of the child's
    // writing end, the read loop in Finish would never reach end of file.
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      HostChild(up[1], down[0], withAudio, file);
    }
    ::close(up[1]);
    ::close(down[0]);
    fromChild = up[0];
    toChild = down[1];
    // Blocks until the host is listening or has exited; only a complete port number counts as
    // success.
    return ::read(fromChild, &port, sizeof port) == sizeof port;
  }
  void Send(char c) {
    if (::write(toChild, &c, 1) != 1) perror("write");
  }
  // Reads until the child's exit closes the pipe, and only then reaps it. After this the child's
  // /proc entry is gone, so anything wanted from there must be read earlier.
  std::string Finish() {
    Send('q');
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fromChild, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(toChild);
    ::close(fromChild);
    return out;
  }
};

int Voice() {
  Child host;
  if (!host.Spawn(true, "")) return 1;
  // A VoiceMember holds an atomic and cannot be moved, so the vector keeps pointers; the threads
  // below use the same addresses.
  std::vector<std::unique_ptr<VoiceMember>> members;
  std::vector<int> directOut(kMembers, -1), directIn(kMembers, -1);
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_unique<VoiceMember>());
    if (!members.back()->Join(host.port) || !DirectPair(directOut[size_t(i)], directIn[size_t(i)])) {
      fprintf(stderr, "member %d could not join\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // joins, lists and keep-alives settle
  const uint32_t kBlocks = 50 * kSeconds;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers, speakers;
  // One list per reader thread, so no two threads write to the same one.
  std::vector<std::vector<Arrival>> relayed(kMembers), direct(kMembers);
  std::vector<std::atomic<uint64_t>> directCounts(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    VoiceMember* mp = members[size_t(i)].get();
    readers.emplace_back([mp, i, &stop, &relayed] {
      ReadArrivals(mp->sock, uint8_t(mp->id), relayed[size_t(i)], stop, mp->received);
    });
    readers.emplace_back([i, &stop, &direct, &directIn, &directCounts] {
      // A direct link carries one sender's blocks and needs no filter for the reader's own, so 0
      // is passed as the own id.
      ReadArrivals(directIn[size_t(i)], 0, direct[size_t(i)], stop, directCounts[size_t(i)]);
    });
  }
  // Taken after the joins have settled, so that their cost is not charged to the voice traffic.
  double cpu0 = CpuSeconds(host.pid);
  uint64_t t0 = NowNs();
  for (int i = 0; i < kMembers; ++i) {
    VoiceMember* mp = members[size_t(i)].get();
    int link = directOut[size_t(i)];
    speakers.emplace_back([mp, link, kBlocks] {
      auto next = std::chrono::steady_clock::now();
      for (uint32_t k = 0; k < kBlocks; ++k) {
        // One stamp for both copies: the one through the host and the one over the direct hop, each sent first
        // every other block so that neither carries the other's send time throughout.
        Bytes b = StampedBlock(uint8_t(mp->id), k);
        int first = k % 2 ? link : mp->sock, second = k % 2 ? mp->sock : link;
        SendFrame(first, uint8_t(ConfMsgType::Audio), b.data(), b.size());
        SendFrame(second, uint8_t(ConfMsgType::Audio), b.data(), b.size());
        // An empty Video now and then, as a member's own queue sends it.
        if (k % 50 == 0) SendFrame(mp->sock, uint8_t(ConfMsgType::Video), nullptr, 0);
        // The deadline moves on by a fixed 20 ms from the start, so one late send does not shift
        // the later ones. 500 blocks therefore take ten seconds however the sends vary.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : speakers) t.join();
  double wall = double(NowNs() - t0) / 1e9;
  double cpu = CpuSeconds(host.pid) - cpu0;
  // Gives the last blocks time to arrive. Wall and CPU time are already taken, so this pause does
  // not thin out the CPU share.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  // The shutdown wakes readers blocked inside a read. The sockets are closed only after the join,
  // so no reader can be left on a descriptor number that has been given out again.
  for (auto& m : members) ::shutdown(m->sock, SHUT_RDWR);
  for (int i = 0; i < kMembers; ++i) {
    ::shutdown(directOut[size_t(i)], SHUT_RDWR);
    ::shutdown(directIn[size_t(i)], SHUT_RDWR);
  }
  for (auto& t : readers) t.join();
  std::string report = host.Finish();

  // The direct hop of every block, by sender and number.
  std::vector<std::vector<double>> hop(256, std::vector<double>(kBlocks, -1));
  std::vector<double> hops;
  for (auto& list : direct)
    for (const Arrival& a : list)
      if (a.number < kBlocks) {
        // The sender is one byte, so 256 rows cover every value. A cell still at -1 means that the
        // block never arrived over its direct link.
        hop[a.sender][a.number] = a.ageMs;
        hops.push_back(a.ageMs);
      }
  std::vector<double> ages, added;
  uint64_t got = 0, unmatched = 0;
  for (int i = 0; i < kMembers; ++i) {
    got += members[size_t(i)]->received;
    for (const Arrival& a : relayed[size_t(i)]) {
      ages.push_back(a.ageMs);
      double own = a.number < kBlocks ? hop[a.sender][a.number] : -1;
      if (own < 0) {
        ++unmatched;
        continue;
      }
      // A relayed block travels two hops, member to host and host to member. An age of 1.5 ms with
      // a direct hop of 0.2 ms gives 1.1 ms added. The figure can be negative when the direct copy
      // was the slow one: 0.7 ms with a hop of 0.4 ms gives -0.1 ms.
      added.push_back(a.ageMs - 2 * own);
    }
    ::close(members[size_t(i)]->sock);
    ::close(directOut[size_t(i)]);
    ::close(directIn[size_t(i)]);
  }
  Stats relay = Summarise(ages), direct1 = Summarise(hops), host1 = Summarise(added);
  size_t maxDepth = 0, maxBytes = 0;
  double meanDepth = 0;
  long peak = 0;
  sscanf(report.c_str(), "%zu %lf %zu %ld", &maxDepth, &meanDepth, &maxBytes, &peak);
  // Every block goes to all members but its sender: 10 * 9 * 500 = 45000.
  uint64_t expected = uint64_t(kMembers) * (kMembers - 1) * kBlocks;
  printf("voice: %d members speaking for %.1f s through the host (the host also mixes them)\n", kMembers, wall);
  printf("  host CPU: %.2f%% of one core in all, %.3f%% per member\n", 100 * cpu / wall, 100 * cpu / wall / kMembers);
  printf("  blocks relayed: %llu of %llu (%.2f%%)\n", (unsigned long long)got, (unsigned long long)expected,
         100.0 * double(got) / double(expected));
  printf("  host queue depth per member: mean %.2f, max %zu frames; queued payload at most %zu bytes\n", meanDepth,
         maxDepth, maxBytes);
  printf("  age of a relayed block: median %.3f ms, p99 %.3f ms, max %.3f ms\n", relay.median, relay.p99, relay.max);
  printf("  the same blocks' own direct hop: median %.3f ms, p99 %.3f ms, max %.3f ms\n", direct1.median,
         direct1.p99, direct1.max);
  printf("  added by the host, per block (its age less two of its own hops): median %.3f ms, p99 %.3f ms, max %.3f "
         "ms over %zu blocks%s (target p99 <= 20 ms)\n",
         host1.median, host1.p99, host1.max, added.size(),
         unmatched ? (" (" + std::to_string(unmatched) + " without their hop)").c_str() : "");
  printf("  host peak memory: %.1f MiB\n", double(peak) / 1024);
  return 0;
}

// A loopback port that was free a moment ago.
int FreePort() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(l);
  return ntohs(a.sin_port);
}

// Three socat copies of the file at once; -1 when one of them failed.
double RunSocat(const fs::path& src, const fs::path& dir, int copies, size_t size) {
  std::vector<pid_t> pids;
  // The argument strings are taken by value because argv points into them; they live until
  // posix_spawn returns. A failed start adds no pid, which the count check below turns into a
  // failed run.
  auto spawn = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
  };
  std::vector<int> ports;
  for (int i = 0; i < copies; ++i) ports.push_back(FreePort());
  for (int i = 0; i < copies; ++i)
    spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(ports[i]) + ",bind=127.0.0.1,reuseaddr",
           "CREATE:" + (dir / ("socat" + std::to_string(i))).string()});
  // The listeners must be up before the senders connect; the clock starts after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t t0 = NowNs();
  for (int i = 0; i < copies; ++i)
    spawn({"socat", "-u", "OPEN:" + src.string(), "TCP:127.0.0.1:" + std::to_string(ports[i])});
  bool ok = pids.size() == size_t(2 * copies);
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  double seconds = double(NowNs() - t0) / 1e9;
  for (int i = 0; i < copies; ++i) {
    // With an error code, file_size returns the largest value instead of throwing, so a missing
    // copy fails the comparison.
    std::error_code ec;
    ok = ok && fs::file_size(dir / ("socat" + std::to_string(i)), ec) == size;
  }
  return ok ? seconds : -1;
}

// The client posts events while File polls `path`, so both sides take `lock`. A path that is not
// empty means that the file has arrived.
struct FileSink : ConfEventSink {
  std::mutex lock;
  std::string path;
  bool PostEvent(std::unique_ptr<ConfEvent> e) override {
    std::lock_guard<std::mutex> g(lock);
    if (e->kind == ConfEventKind::FileReceived) path = e->path;
    return true;
  }
  void PostFrame() override {}
};

int File() {
  const size_t kSize = 100u << 20;
  fs::path work = fs::temp_directory_path() / ("conf-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::path src = work / "payload.bin";
  {
    // The fixed seed gives the same bytes in every run. The enclosing block frees the 100 MB
    // buffer before the host is forked; otherwise the child would start with it in its own peak
    // memory. The temporary stream is closed at the end of its statement, so the file is complete
    // before it is read.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> buf(kSize / 8);
    for (auto& x : buf) x = rng();
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), std::streamsize(kSize));
  }
  double socat = -1;
  // A port from FreePort can be taken before socat binds it, so a failed round is tried again with
  // new ports, three rounds at most.
  for (int attempt = 0; attempt < 3 && socat < 0; ++attempt) socat = RunSocat(src, work, 3, kSize);
  if (socat < 0) {
    fprintf(stderr, "socat did not complete its copies\n");
    return 1;
  }

  Child host;
  if (!host.Spawn(false, src.string())) return 1;
  std::vector<std::unique_ptr<ConferenceClient>> members;
  std::vector<std::unique_ptr<FileSink>> sinks;
  for (int i = 0; i < 3; ++i) {
    ConfClientOptions o;
    o.port = host.port;
    o.useAudio = false;
    members.push_back(std::make_unique<ConferenceClient>(o));
    sinks.push_back(std::make_unique<FileSink>());
    // Each member gets a directory of its own, since all three receive a file of the same name.
    members.back()->m_receiveDir = (work / ("m" + std::to_string(i))).string();
    std::string err;
    if (!members.back()->Start("127.0.0.1", "1234", "m" + std::to_string(i), sinks.back().get(), err)) {
      fprintf(stderr, "member: %s\n", err.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read before the file is sent, so the report can tell the host's resting peak from the growth
  // caused by the transfer.
  long idle = PeakKib("/proc/" + std::to_string(host.pid) + "/status");
  uint64_t t0 = NowNs();
  host.Send('s');
  // Waiting for the members in turn still measures the slowest one, as the loop ends only when all
  // have the file. The 5 ms poll limits how finely the end is seen.
  for (auto& s : sinks) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->path.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  double ours = double(NowNs() - t0) / 1e9;
  std::string report = host.Finish();
  size_t maxDepth = 0, maxBytes = 0;
  double meanDepth = 0;
  long peak = 0;
  sscanf(report.c_str(), "%zu %lf %zu %ld", &maxDepth, &meanDepth, &maxBytes, &peak);
  bool same = true;
  for (auto& s : sinks) same = same && fs::file_size(s->path) == kSize;
  // `sinks` is declared after `members` and so destroyed first; the clients were given raw
  // pointers to the sinks and must be stopped before that.
  for (auto& m : members) m->Stop();
  double mb = double(kSize) / 1048576;
  printf("file: 100 MB to 3 members over loopback (all three at once)\n");
  printf("  conference host: %.2f s, %.1f MB/s per member%s\n", ours, mb / ours, same ? "" : " (SIZE MISMATCH)");
  printf("  socat x3:        %.2f s, %.1f MB/s per copy\n", socat, mb / socat);
  // Dividing the times this way gives the ratio of the speeds: socat in 0.3 s against 0.4 s here
  // is 0.75, and above 1 the host is the faster.
  printf("  ratio: %.2f (target >= 0.5)\n", socat / ours);
  printf("  host peak memory: %.1f MiB (%.1f MiB before the file; target <= 64 MiB)\n", double(peak) / 1024,
         double(idle) / 1024);
  printf("  host queue depth per member: max %zu frames, queued payload at most %.1f MiB\n", maxDepth,
         double(maxBytes) / 1048576);
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose other end is gone then returns an error instead of ending
  // the process. The forked host inherits this.
  signal(SIGPIPE, SIG_IGN);
  std::string what = argc > 1 ? argv[1] : "all";
  int rc = 0;
  // A failed voice run does not keep the file run from starting; the exit code is 1 when either
  // failed. A word other than the three known ones runs nothing and gives 0.
  if (what == "voice" || what == "all") rc |= Voice();
  if (what == "file" || what == "all") rc |= File();
  return rc;
}
