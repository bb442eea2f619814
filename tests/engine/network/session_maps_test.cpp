// Session creation, the node-wide sending counters, baseline files across restarts and shared networks, and the
// failed-decryption rule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/base/clock.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/send_counter_table.h"

namespace qm {
namespace {

// A scratch directory for one test: mkdtemp turns the X's of the local array into a unique name
// and creates the directory, and the destructor removes it with everything written there.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qm-session-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

NodeAddress Addr(uint8_t last) {
  NodeAddress a;
  a.bytes[0] = 0x11;
  a.bytes[4] = last;
  return a;
}

NetworkConfig Config(const std::string& id) {
  NetworkConfig c;
  c.id = id;
  c.name = id;
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BaselineFileTest, BadPairsAreSkippedAndANonNumberEndsTheReading) {
  TempDir dir;
  const std::string path = dir.path() + "/txbaseline-0123456789abcdef.dat";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read. A value of 0 is refused, nine digits are no address, 4294967296 is one more than 32 bits
  // hold, and the x stops the reading before the valid last line.
  std::ofstream(path) << "aaaaaaaaaa 0\n"
                         "bbbbbbbbb 5\n"
                         "cccccccccc 4294967296\n"
                         "dddddddddd 4294967295\n"
                         "eeeeeeeeee 7\n"
                         "eeeeeeeeee 8\n"
                         "ffffffffff x\n"
                         "1111111111 9\n";
  std::map<NodeAddress, uint32_t, NodeAddressOrder> values;
  ASSERT_TRUE(ReadBaselineFile(path, values));
  NodeAddress d, e;
  ASSERT_TRUE(ParseNodeAddress("dddddddddd", d));
  ASSERT_TRUE(ParseNodeAddress("eeeeeeeeee", e));
  // Checked before the lookups below, because operator[] would add a missing address with the
  // value 0. Two entries also prove that the line after the x was not taken.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[d], 4294967295u);
  EXPECT_EQ(values[e], 8u) << "a later line for the same address wins";
  std::map<NodeAddress, uint32_t, NodeAddressOrder> none;
  EXPECT_FALSE(ReadBaselineFile(dir.path() + "/missing.dat", none));
}

// The sum is held at 4294967295. In the last case 4294967290 + 2000000 would wrap to 1999994 in 32
// bits, and a node starting from that baseline could hand out counters it has already used.
TEST(BaselineFileTest, ReservationHoldsAtTheTopInsteadOfWrapping) {
  EXPECT_EQ(ReservedBaseline(10, 2000000), 2000010u);
  EXPECT_EQ(ReservedBaseline(4294967295u - 2000000, 2000000), 4294967295u);
  EXPECT_EQ(ReservedBaseline(4294967295u - 5, 2000000), 4294967295u);
}

// Start returns the last counter taken as used, so the next one is one higher: after a start at
// 100 comes 101. Raising to 4294967294 leaves a single value, and once that is gone Next fails
// without touching its output.
TEST(SendCounterTableTest, CountersNeverRepeatAndNeverWrap) {
  SendCounterTable table;
  const NodeAddress peer = Addr(1);
  EXPECT_EQ(table.Start(peer, 100), 100u);
  EXPECT_EQ(table.Start(peer, 50), 100u) << "a start never goes back";
  uint32_t c = 0;
  ASSERT_TRUE(table.Next(peer, c));
  EXPECT_EQ(c, 101u);
  table.Raise(peer, 4294967294u);
  ASSERT_TRUE(table.Next(peer, c));
  EXPECT_EQ(c, 4294967295u);
  EXPECT_FALSE(table.Next(peer, c)) << "used up: no value is handed out twice";
  EXPECT_FALSE(table.Next(peer, c));
  EXPECT_EQ(c, 4294967295u);
}

TEST(SendCounterTableTest, ThreadsTakingCountersAtOnceNeverShareOne) {
  SendCounterTable table;
  // The threads call Next on this one object without a lock, so it has to step the value
  // atomically. Each thread fills its own list, which leaves the counter as the only thing they
  // change together.
  SendCounterTable::Counter& counter = table.For(Addr(3));
  counter.Raise(1000);
  std::vector<std::vector<uint32_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& list : taken) {
    threads.emplace_back([&counter, &list] {
      for (int i = 0; i < 10000; ++i) {
        uint32_t c = 0;
        if (counter.Next(c)) list.push_back(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // A set drops duplicates, so 4 × 10000 distinct values mean that none was shared and none
  // refused; with the ends at 1001 and 41000 there is no gap either.
  EXPECT_EQ(all.size(), 40000u);
  EXPECT_EQ(*all.begin(), 1001u);
  EXPECT_EQ(*all.rbegin(), 41000u);
  EXPECT_EQ(table.Last(Addr(3)), 41000u);
}

class SessionMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(node_.Init(dir_.path(), error)) << error;
  }
  // Declared before the node so that it is destroyed after it: the directory must still exist
  // while the node shuts down.
  TempDir dir_;
  Node node_;
};

TEST_F(SessionMapsTest, StartingCounterTakesTheClockOrAHigherBaseline) {
  Network net(&node_, Config("0123456789abcdef"));
  // Declared after the network, so the mutex is unlocked before the network that owns it is
  // destroyed.
  std::lock_guard<std::mutex> lock(net.mutex);
  const uint32_t clock = static_cast<uint32_t>(WallClockMs31());
  PeerSession& fresh = net.GetOrCreateSession(Addr(1));
  EXPECT_GE(fresh.txCounter, clock);
  EXPECT_LE(fresh.txCounter, clock + 5000);
  EXPECT_EQ(net.baselines[Addr(1)], fresh.txCounter);
  // A stored baseline ahead of the clock wins, so counters up to that value are not used again for
  // this peer.
  net.baselines[Addr(2)] = clock + 2000000;
  PeerSession& stored = net.GetOrCreateSession(Addr(2));
  EXPECT_EQ(stored.txCounter, clock + 2000000);
  EXPECT_EQ(&net.GetOrCreateSession(Addr(2)), &stored) << "found, not created again";
  EXPECT_EQ(net.FindSession(Addr(3)), nullptr);
}

TEST_F(SessionMapsTest, NetworksSharingAPeerNeverSealTheSameCounterTwice) {
  const NodeAddress peer = Addr(7);
  std::set<uint32_t> used;
  uint32_t highest = 0;
  {
    Network a(&node_, Config("aaaaaaaaaaaaaaaa"));
    Network b(&node_, Config("bbbbbbbbbbbbbbbb"));
    a.Start();
    b.Start();
    std::lock_guard<std::mutex> la(a.mutex);
    std::lock_guard<std::mutex> lb(b.mutex);
    PeerSession& sa = a.GetOrCreateSession(peer);
    PeerSession& sb = b.GetOrCreateSession(peer);
    for (int i = 0; i < 1000; ++i) {
      uint32_t c = 0;
      // Every third turn goes to b (334 of 1000) and the rest to a. If each network counted for
      // itself, the two would soon collide, since both sessions start at about the same clock
      // value.
      ASSERT_TRUE((i % 3 ? a : b).NextSendCounter(i % 3 ? sa : sb, c));
      EXPECT_TRUE(used.insert(c).second) << "counter " << c << " used twice";
      highest = std::max(highest, c);
    }
    // A new key installation in one network restarts nothing below what the other one used.
    const uint32_t restarted = b.InitialSendCounter(peer);
    EXPECT_GE(restarted, highest);
  }
  // Both networks stopped (destroyed) and stored their baselines. A restarted node that joins only the second
  // network continues above every counter used in either.
  Node restarted;
  std::string error;
  ASSERT_TRUE(restarted.Init(dir_.path(), error)) << error;
  Network b(&restarted, Config("bbbbbbbbbbbbbbbb"));
  b.Start();
  std::lock_guard<std::mutex> lock(b.mutex);
  PeerSession& s = b.GetOrCreateSession(peer);
  uint32_t c = 0;
  ASSERT_TRUE(b.NextSendCounter(s, c));
  // The restarted node has its own counter table, and the clock has moved on by far less than
  // 1000000 ms. A margin this wide can come only from the reserve of 2000000 in the stored file.
  EXPECT_GT(c, highest + 1000000u);
}

TEST_F(SessionMapsTest, RejoinWithinTheProcessContinuesRightAfterTheLastCounter) {
  const NodeAddress peer = Addr(8);
  const std::string id = "cccccccccccccccc";
  uint32_t last = 0;
  {
    Network net(&node_, Config(id));
    net.Start();
    std::lock_guard<std::mutex> lock(net.mutex);
    PeerSession& s = net.GetOrCreateSession(peer);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(net.NextSendCounter(s, last));
  }
  // Leaving stored last + reserve; joining again in the same process starts right after the last value.
  std::map<NodeAddress, uint32_t, NodeAddressOrder> stored;
  // Leaving the block destroyed the network, which is what wrote this file.
  ASSERT_TRUE(ReadBaselineFile(dir_.path() + "/txbaseline-" + id + ".dat", stored));
  EXPECT_EQ(stored[peer], last + 2000000u);
  Network again(&node_, Config(id));
  again.Start();
  std::lock_guard<std::mutex> lock(again.mutex);
  PeerSession& s = again.GetOrCreateSession(peer);
  uint32_t c = 0;
  ASSERT_TRUE(again.NextSendCounter(s, c));
  // The file says last + 2000000, but this node still knows the last counter it used, and that
  // exact value wins over the reserve.
  EXPECT_EQ(c, last + 1);
  // A second network meeting the same peer continues the same way.
  Network other(&node_, Config("dddddddddddddddd"));
  std::lock_guard<std::mutex> lockOther(other.mutex);
  PeerSession& so = other.GetOrCreateSession(peer);
  ASSERT_TRUE(other.NextSendCounter(so, c));
  EXPECT_EQ(c, last + 2);
}

TEST_F(SessionMapsTest, ExhaustedCountersShowInTheMemberStatusAndTheLastError) {
  Network net(&node_, Config("eeeeeeeeeeeeeeee"));
  const NodeAddress peer = Addr(9);
  {
    std::lock_guard<std::mutex> lock(net.mutex);
    PeerSession& s = net.GetOrCreateSession(peer);
    s.listed = true;
    // One value is left. Taking it must not raise the flag yet; the first refused call does.
    s.sendCounter->Raise(4294967294u);
    uint32_t c = 0;
    ASSERT_TRUE(net.NextSendCounter(s, c));
    EXPECT_FALSE(s.counterExhausted);
    EXPECT_FALSE(net.NextSendCounter(s, c));
    EXPECT_FALSE(net.NextSendCounter(s, c));
  }
  const JsonValue status = net.StatusJson();
  const JsonValue& members = status.Get("members");
  ASSERT_EQ(members.Size(), 1u);
  EXPECT_TRUE(members.At(0).GetBool("counterExhausted"));
  const std::string error = node_.LastError();
  EXPECT_NE(error.find(FormatNodeAddress(peer)), std::string::npos) << error;
  EXPECT_NE(error.find("发送序号已用尽"), std::string::npos) << error;
}

TEST_F(SessionMapsTest, StopStoresCounterPlusReserveAndKeepsHigherValues) {
  const std::string id = "0123456789abcdef";
  const std::string path = dir_.path() + "/txbaseline-" + id + ".dat";
  {
    Network net(&node_, Config(id));
    net.Start();
    {
      std::lock_guard<std::mutex> lock(net.mutex);
      net.GetOrCreateSession(Addr(1));
      // Zeroing the session's own copy must not lose the peer: the file is still expected to hold
      // three entries, two from sessions and one from a baseline alone.
      net.GetOrCreateSession(Addr(2)).txCounter = 0;
      net.baselines[Addr(3)] = 4000000000u;  // ahead of any counter: stays
    }
    net.Stop();
    net.Stop();  // a second stop does nothing
    EXPECT_TRUE(net.sessions.empty());
  }
  const std::string text = ReadFile(path);
  std::map<NodeAddress, uint32_t, NodeAddressOrder> values;
  ASSERT_TRUE(ReadBaselineFile(path, values));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[Addr(1)], node_.sendCounters.Last(Addr(1)) + 2000000u);
  EXPECT_EQ(values[Addr(3)], 4000000000u);
  EXPECT_EQ(text.substr(0, 11), FormatNodeAddress(Addr(1)) + " ") << "lines in address order, \"%s %u\\n\"";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

// The id becomes part of a file name, so one with slashes would lead out of the data directory; it
// leaves the path empty instead. Upper-case hex digits are accepted and kept as written.
TEST_F(SessionMapsTest, MalformedNetworkIdsGetNoBaselineFile) {
  Network bad(&node_, Config("../../etc/passwd"));
  EXPECT_TRUE(bad.baselinePath.empty());
  Network good(&node_, Config("0123456789ABCDEF"));
  EXPECT_EQ(good.baselinePath, dir_.path() + "/txbaseline-0123456789ABCDEF.dat");
}

TEST_F(SessionMapsTest, RepeatedDecryptionFailuresBackOffStepByStep) {
  Network net(&node_, Config("0123456789abcdef"));
  std::lock_guard<std::mutex> lock(net.mutex);
  PeerSession& s = net.GetOrCreateSession(Addr(1));
  // A made-up time handed to each call, so back-offs of up to 30 minutes need no waiting.
  uint64_t now = 10000000;
  // One full fall-back: from state 2, three failures at the same instant end the session and clear
  // the failure count for the next round.
  auto fallBack = [&]() {
    s.state = 2;
    for (int i = 0; i < 3; ++i) net.NoteOpenFailure(s, 3, now);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.failedDecrypts, 0);
  };
  fallBack();
  EXPECT_EQ(s.silentUntilMs, 0u) << "the first fall-back has no back-off";
  // The wait doubles from 120 s to 960 s; the next doubling, 1920 s, is cut to 1800 s and stays
  // there. These fall-backs come 1 s apart, well inside the 600 s that keep the series going.
  const uint64_t expected[] = {120000, 240000, 480000, 960000, 1800000, 1800000};
  for (uint64_t ahead : expected) {
    now += 1000;
    fallBack();
    EXPECT_EQ(s.silentUntilMs, now + ahead);
  }
  now += 600001;
  const uint64_t before = s.silentUntilMs;
  fallBack();
  EXPECT_EQ(s.silentUntilMs, before) << "more than 600 s later: no new back-off";
  // Eight fall-backs have run by now, so this count does not grow with each of them.
  EXPECT_EQ(s.mismatchCount, 5);
}

}  // namespace
}  // namespace qm
