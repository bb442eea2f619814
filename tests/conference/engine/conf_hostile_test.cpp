// The conference host against a hostile member, over real sockets on loopback: guessing the code, holding hellos,
// taking descriptors with files, filling memory with chats, and an accept loop that runs out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "conf_session_support.h"
#include "tests/support/common/temp_dir.h"

using namespace qmconf;
using namespace qmtest;
using Kind = ConfEventKind;
namespace fs = std::filesystem;

namespace {

struct HostileHost {
  RecordingSink sink;
  TempDir dir{"conf-hostile"};
  std::unique_ptr<ConferenceHost> host;
  uint16_t port = 0;

  explicit HostileHost(ConfHostOptions options = LoopbackHost()) {
    host = std::make_unique<ConferenceHost>(std::move(options));
    host->m_window = &sink;
    host->m_receiveDir = (dir.path / "host").string();
    std::string err;
    EXPECT_TRUE(host->Start("1234", "主持人", err)) << err;
    port = host->BoundPort();
  }
  ~HostileHost() { host->Stop(); }
  size_t MembersNow() { return host->MemberInfos().size() - 1; }
};

// What a hello from a source address got: "OK n", "DENY" or "<closed>" (not a byte).
std::string Hello(uint16_t port, const char* source, const std::string& code, RawMember* keep = nullptr) {
  RawMember local;
  RawMember& r = keep ? *keep : local;
  if (!r.ConnectFrom(port, source)) return "<no connect>";
  r.SendText("QMCF2 " + code + "\n");
  std::string reply = r.ReadLine(5000);
  if (reply.rfind("OK", 0) == 0) r.SendText("NAME x\n");
  return reply;
}

size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

uint64_t CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         uint64_t(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

void ParallelHellosFromOneAddress() {
  ConfHostOptions o = LoopbackHost();
  o.wrongCodeDelayMs = 3000;  // the admitted hellos stay in flight while the rest arrive
  HostileHost h(o);
  const size_t threadsBefore = ThreadCount();
  const int kHellos = 60;
  std::vector<std::unique_ptr<RawMember>> conns;
  for (int i = 0; i < kHellos; ++i) {
    conns.push_back(std::make_unique<RawMember>());
    ASSERT_TRUE(conns.back()->ConnectFrom(h.port, "127.0.0.2"));
    conns.back()->SendText("QMCF2 0000\n");
    // Paced to the host's accepting (a full backlog would let a connect in only seconds later): a refused one is
    // closed at once, an admitted one stays open.
    pollfd p{conns.back()->sock, POLLIN, 0};
    ::poll(&p, 1, 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A thread only for the hellos let in.
  EXPECT_LE(ThreadCount(), threadsBefore + size_t(kHellosPerAddress));
  int denied = 0, silent = 0;
  for (auto& c : conns) {
    std::string reply = c->ReadLine(5000);
    if (reply == "DENY") ++denied;
    if (reply == "<closed>") ++silent;
  }
  EXPECT_LE(denied, kHellosPerAddress);  // at most the cap compared
  EXPECT_GE(denied, 1);
  EXPECT_EQ(denied + silent, kHellos);
  // Another address is not held back by this one.
  EXPECT_EQ(Hello(h.port, "127.0.0.3", "1234").substr(0, 2), "OK");
}

void MembersJoiningBackToBackFromOneAddress() {
  HostileHost h;
  // A judged hello frees its slot before "OK": members behind one address (a test, a NAT) are not turned away.
  std::vector<std::unique_ptr<RawMember>> members;
  for (int i = 0; i < 12; ++i) {
    members.push_back(std::make_unique<RawMember>());
    EXPECT_EQ(Hello(h.port, "127.0.0.6", "1234", members.back().get()).substr(0, 2), "OK") << i;
  }
  EXPECT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 12; }));
}

// Whether the host closes this connection within 3 s (frames it sends before that are read past).
bool ClosedByHost(RawMember& r) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Bytes p;
  while (std::chrono::steady_clock::now() < end) {
    pollfd q{r.sock, POLLIN, 0};
    if (::poll(&q, 1, 50) <= 0) continue;
    uint8_t t = 0;
    if (ReadFrame(r.sock, t, p) != 1) return true;
  }
  return false;
}

void ManyConnectionsOfOneMember() {
  ConfHostOptions o = LoopbackHost();
  o.membersPerAddress = kMembersPerAddress;
  HostileHost h(o);
  RawMember ann;
  ASSERT_EQ(Hello(h.port, "127.0.0.8", "1234", &ann).substr(0, 2), "OK");
  // One member that knows the code joins again and again and keeps every connection: the newest replace the
  // oldest of its address, so it never holds more than its share of the ids nor of the host's queues.
  const int kJoins = 30;
  std::vector<std::unique_ptr<RawMember>> mine;
  for (int i = 0; i < kJoins; ++i) {
    mine.push_back(std::make_unique<RawMember>());
    ASSERT_EQ(Hello(h.port, "127.0.0.7", "1234", mine.back().get()).substr(0, 2), "OK") << i;
  }
  auto fromMallory = [&] {
    size_t n = 0;
    for (const auto& m : h.host->MemberInfos()) n += m.ip == "127.0.0.7";
    return n;
  };
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == size_t(kMembersPerAddress) + 1; }));
  EXPECT_EQ(fromMallory(), size_t(kMembersPerAddress));
  // The replaced connections are closed by the host; the newest and the other member stay.
  for (int i = 0; i + kMembersPerAddress < kJoins; ++i) EXPECT_TRUE(ClosedByHost(*mine[size_t(i)])) << i;
  Bytes list;
  ASSERT_TRUE(mine.back()->ReadUntil(ConfMsgType::MemberList, list));
  ASSERT_TRUE(ann.ReadUntil(ConfMsgType::MemberList, list));
  // A join whose name came after two newer ones never joined at all, so joins less departures is what stays.
  EXPECT_EQ(h.sink.Count(Kind::MemberJoined) - h.sink.Count(Kind::MemberLeft), size_t(kMembersPerAddress) + 1);
  RawMember bob;
  EXPECT_EQ(Hello(h.port, "127.0.0.10", "1234", &bob).substr(0, 2), "OK");
}

void NewestConnectionsStayWhicheverNameComesFirst() {
  ConfHostOptions o = LoopbackHost();
  o.membersPerAddress = kMembersPerAddress;
  HostileHost h(o);
  // Three connections of one address, accepted in order; their names come newest first. The two newest stay
  // and the oldest is the one closed, whatever order the hellos ended in.
  RawMember conns[3];
  for (RawMember& c : conns) {
    ASSERT_TRUE(c.ConnectFrom(h.port, "127.0.0.9"));
    c.SendText("QMCF2 1234\n");
    ASSERT_EQ(c.ReadLine(5000).substr(0, 2), "OK");
  }
  conns[2].SendText("NAME newest\n");
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 1; }));
  conns[1].SendText("NAME middle\n");
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 2; }));
  conns[0].SendText("NAME oldest\n");
  EXPECT_TRUE(ClosedByHost(conns[0]));
  std::vector<std::string> names;
  for (const auto& m : h.host->MemberInfos())
    if (m.ip == "127.0.0.9") names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"middle", "newest"}));
  EXPECT_EQ(h.sink.Count(Kind::MemberLeft), 0u);
}

void ParallelHellosAreCountedAtAdmission() {
  HostileHost h;
  // Waves of two at a time: the lock comes after five hellos let in, so at most five are ever compared.
  int denied = 0;
  for (int wave = 0; wave < 6; ++wave) {
    RawMember a, b;
    ASSERT_TRUE(a.ConnectFrom(h.port, "127.0.0.4"));
    ASSERT_TRUE(b.ConnectFrom(h.port, "127.0.0.4"));
    // Both are taken in before either code is read: a count after the compare would judge both.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.SendText("QMCF2 0000\n");
    b.SendText("QMCF2 0001\n");
    denied += a.ReadLine() == "DENY";
    denied += b.ReadLine() == "DENY";
  }
  EXPECT_EQ(denied, kWrongCodesToLock);
  EXPECT_EQ(Hello(h.port, "127.0.0.4", "1234"), "<closed>");  // locked, the right code included
}

void OneDeadlineForTheWholeHello() {
  ConfHostOptions o = LoopbackHost();
  o.handshakeTimeoutMs = 1000;
  HostileHost h(o);
  // Each byte well inside any per-byte time-out, the whole line far beyond the deadline.
  RawMember r;
  ASSERT_TRUE(r.ConnectFrom(h.port, "127.0.0.5"));
  const std::string line = "QMCF2 1234\n";
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : line) {
    if (!r.SendText(std::string(1, c))) {
      closed = true;
      break;
    }
    pollfd p{r.sock, POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) break;  // the host spoke or closed
  }
  if (!closed) closed = r.ClosedWithoutByte(3000);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The name line counts against the same deadline: a member that waits it out is still admitted under its address.
  RawMember slow;
  ASSERT_TRUE(slow.ConnectFrom(h.port, "127.0.0.5"));
  slow.SendText("QMCF2 1234\n");
  EXPECT_EQ(slow.ReadLine().substr(0, 2), "OK");
  slow.SendText("NAM");
  ASSERT_TRUE(Eventually(2500, [&] { return h.MembersNow() == 1; }));
  EXPECT_EQ(h.host->MemberInfos()[1].name, "127.0.0.5");
}

void GuessingBudgetAcrossAddresses() {
  HostileHost h;
  RawMember known;  // was in the conference before the guessing starts
  ASSERT_EQ(Hello(h.port, "127.0.0.9", "1234", &known).substr(0, 2), "OK");
  known.Close();
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 0; }));
  int denied = 0;
  for (int a = 0; a < 12; ++a) {
    std::string source = "127.0.1." + std::to_string(10 + a);
    for (int i = 0; i < kWrongCodesToLock - 1; ++i) denied += Hello(h.port, source.c_str(), "0000") == "DENY";
  }
  EXPECT_EQ(size_t(denied), kGuessBudget);  // 48 hellos from 12 addresses, none of them locked on its own
  // A new address waits for the window, the right code included; an address that knew the code gets in.
  EXPECT_EQ(Hello(h.port, "127.0.1.99", "1234"), "<closed>");
  RawMember again;
  EXPECT_EQ(Hello(h.port, "127.0.0.9", "1234", &again).substr(0, 2), "OK");
}

void HundredFileBeginsFromOneMember() {
  HostileHost h;
  Member ann(h.port, (h.dir.path / "ann").string());
  ASSERT_TRUE(ann.Join("Ann"));
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t fdsBefore = OpenFdCount();
  auto hostile = std::make_unique<RawMember>();
  ASSERT_TRUE(hostile->Join(h.port, "1234", "Mallory"));
  ASSERT_TRUE(Eventually(3000, [&] { return ann.client.Members().size() == 3; }));
  for (uint32_t i = 0; i < 100; ++i)
    hostile->Send(ConfMsgType::FileBegin, BuildFileBeginPayload(uint8_t(hostile->id), 1000 + i, 5000, "f.bin"));
  // The frames went through the host to Ann: both hold at most the limit open.
  ASSERT_TRUE(ann.sink.WaitKind(5000, Kind::Notice));
  ASSERT_TRUE(h.sink.WaitKind(5000, Kind::Notice));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(FilesIn(h.dir.path / "host"), kOpenFilesPerSender);
  EXPECT_LE(FilesIn(h.dir.path / "ann"), kOpenFilesPerSender);
  // Mallory's own socket on both ends, and the files of two receivers.
  EXPECT_LE(OpenFdCount(), fdsBefore + 2 + 2 * kOpenFilesPerSender);
  for (RecordingSink* s : {&h.sink, &ann.sink}) {
    auto notices = s->Of(Kind::Notice);
    ASSERT_EQ(notices.size(), 1u);  // said once, not a hundred times
    EXPECT_EQ(notices[0]->text, "没有接收 Mallory 发来的“f.bin”：同时在收的文件太多");
  }
  hostile.reset();
  ASSERT_TRUE(Eventually(3000, [&] { return ann.client.Members().size() == 2; }));
  // Its unfinished files are closed and gone on both sides.
  EXPECT_TRUE(Eventually(3000, [&] { return OpenFdCount() == fdsBefore; })) << OpenFdCount() << " vs " << fdsBefore;
  EXPECT_EQ(FilesIn(h.dir.path / "host"), 0u);
  EXPECT_EQ(FilesIn(h.dir.path / "ann"), 0u);
  Member bob(h.port, (h.dir.path / "bob").string());
  EXPECT_TRUE(bob.Join("Bob"));
}

void EmptyFilesArriveBothWays() {
  HostileHost h;
  Member ann(h.port, (h.dir.path / "ann").string());
  ASSERT_TRUE(ann.Join("Ann"));
  ASSERT_TRUE(Eventually(3000, [&] { return ann.client.Members().size() == 2; }));
  std::ofstream(h.dir.path / "empty.txt").flush();
  std::string err;
  ASSERT_TRUE(h.host->SendFile((h.dir.path / "empty.txt").string(), err)) << err;
  ASSERT_TRUE(ann.sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::FileReceived && e.text == "empty.txt" && e.name == "主持人" && e.memberId == 0;
  }));
  EXPECT_TRUE(
      ann.sink.WaitEvent(100, [](const ConfEvent& e) { return e.kind == Kind::FileProgress && e.percent == 100; }));
  ASSERT_TRUE(ann.client.SendFile((h.dir.path / "empty.txt").string(), err)) << err;
  ASSERT_TRUE(h.sink.WaitEvent(3000, [](const ConfEvent& e) {
    return e.kind == Kind::FileReceived && e.text == "empty.txt" && e.name == "Ann" && e.memberId == 1;
  }));
  auto got = h.sink.Of(Kind::FileReceived)[0];
  EXPECT_EQ(fs::file_size(got->path), 0u);
  EXPECT_EQ(FilesIn(h.dir.path / "host"), 1u);
}

void EightMegabyteChats() {
  HostileHost h;
  RawMember hostile;
  ASSERT_TRUE(hostile.Join(h.port, "1234", "Mallory"));
  ASSERT_TRUE(Eventually(3000, [&] { return h.MembersNow() == 1; }));
  const int kChats = 80;  // more than the text budget holds once cut
  const std::string big(kMaxFrameBytes - 7 - 7, 'x');  // the largest chat a frame can carry
  for (int i = 0; i < kChats; ++i)
    ASSERT_TRUE(hostile.Send(ConfMsgType::Chat, BuildChatPayload(uint8_t(hostile.id), "Mallory", 1700000000 + i, big)));
  ASSERT_TRUE(Eventually(20000, [&] { return h.sink.Count(Kind::ChatReceived) == size_t(kChats); }));
  size_t bytes = 0;
  for (const ChatEntry& e : h.host->History()) {
    bytes += e.HeldBytes();
    EXPECT_LE(e.Text().size(), kChatTextMaxBytes);
  }
  EXPECT_LE(bytes, kHistoryMaxTextBytes);
  EXPECT_GT(bytes, kHistoryMaxTextBytes / 2);  // the budget is used, not the whole history dropped
  for (auto* e : h.sink.Of(Kind::ChatReceived)) EXPECT_LE(e->text.size(), kChatTextMaxBytes);
  // A late member gets the stored texts, cut as they were stored.
  Member late(h.port, (h.dir.path / "late").string());
  ASSERT_TRUE(late.Join("Late"));
  ASSERT_TRUE(late.sink.WaitKind(3000, Kind::ChatReceived));
  EXPECT_EQ(late.sink.Of(Kind::ChatReceived)[0]->text, std::string(kChatTextMaxBytes, 'x'));
}

void AcceptOutOfDescriptors() {
  HostileHost h;
  RawMember r;
  r.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(r.sock, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Not one descriptor left for the host's accept: the limit at the lowest free number, so the connection stays
  // pending.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(h.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(r.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  r.SendText("QMCF2 1234\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t cpu0 = CpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  uint64_t spent = CpuMs() - cpu0;
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_LT(spent, 200u);  // paused, not spinning on a readable listener
  // Descriptors back: the waiting member is let in.
  EXPECT_EQ(r.ReadLine(3000).substr(0, 2), "OK");
}

}  // namespace

TEST(ConfHostile, HostTable) {
  struct Case {
    const char* what;
    void (*run)();
  } cases[] = {
      {"parallel hellos from one address", ParallelHellosFromOneAddress},
      {"members joining back to back from one address", MembersJoiningBackToBackFromOneAddress},
      {"many connections of one member", ManyConnectionsOfOneMember},
      {"the newest connections stay, whichever name comes first", NewestConnectionsStayWhicheverNameComesFirst},
      {"parallel hellos are counted at admission", ParallelHellosAreCountedAtAdmission},
      {"one deadline for the whole hello", OneDeadlineForTheWholeHello},
      {"guessing budget across addresses", GuessingBudgetAcrossAddresses},
      {"100 file begins from one member", HundredFileBeginsFromOneMember},
      {"empty files arrive both ways", EmptyFilesArriveBothWays},
      {"8 MiB chats", EightMegabyteChats},
      {"accept out of descriptors", AcceptOutOfDescriptors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}
