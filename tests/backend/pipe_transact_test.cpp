// The pipe exchange itself: time-outs that bound every transfer, stalled and trickling servers, a full queue of
// pending connections, large messages and exchanges side by side.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/backend/backend_fixture.h"

using qmtest::ServiceAction;

namespace {

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Slack for scheduling on a loaded machine; the bounds below are about hanging, not about speed.
constexpr int64_t kSlackMs = 1500;

}  // namespace

class PipeTransactTest : public BackendFixture {};

TEST_F(PipeTransactTest, LateButInTimeRepliesAreTaken) {
  ServiceBackend b;
  Connect(b);
  fake_.Script("hello", ServiceAction::Reply(R"({"address":"1111111111","ok":true})", 300));
  EXPECT_TRUE(b.Hello());
  EXPECT_EQ(b.Address(), U("1111111111"));
  // A reply that arrives in small pieces still counts when it is complete in time.
  fake_.Script("hello", ServiceAction::Trickle(R"({"ok":true})", 10));
  EXPECT_TRUE(b.Hello());
  EXPECT_FALSE(b.IsPipeLost());
}

TEST_F(PipeTransactTest, StalledServersFailWithinTheTimeOut) {
  struct Case {
    const char* what;
    ServiceAction action;
    int64_t atLeastMs;  // the transfer that stalls waits its whole time-out
  };
  const std::vector<Case> cases = {
      {"silent", ServiceAction::Silence(), 800},
      {"too late", ServiceAction::Reply(R"({"ok":true})", 2500), 800},
      {"stalls after the header", ServiceAction::StallMidReply(R"({"ok":true,"address":"0a1b2c3d4e"})", 4), 800},
      {"stalls mid-body", ServiceAction::StallMidReply(R"({"ok":true,"address":"0a1b2c3d4e"})", 12), 800},
      // One byte every 150 ms would take seconds; each transfer keeps one deadline however the bytes trickle.
      {"trickles", ServiceAction::Trickle(R"({"address":"0a1b2c3d4e","ok":true})", 150), 800},
  };
  for (const Case& c : cases) {
    ServiceBackend b;
    Connect(b);
    fake_.Script("hello", c.action);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.Hello()) << c.what;
    int64_t ms = MsSince(start);
    EXPECT_GE(ms, c.atLeastMs - 50) << c.what;
    EXPECT_LE(ms, 300 + 3 * 800 + kSlackMs) << c.what;
    EXPECT_TRUE(b.IsPipeLost()) << c.what;
  }
}

TEST_F(PipeTransactTest, StatusKeepsItsDocumentThroughATimeOut) {
  ServiceBackend b;
  Connect(b);
  fake_.Script("status", {ServiceAction::Reply(R"({"ok":true,"status":"{\"networks\":[]}"})"),
                          ServiceAction::StallMidReply(R"({"ok":true,"status":"{\"networks\":[2]}"})", 20)});
  EXPECT_EQ(b.GetStatus(), U(R"({"networks":[]})"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.GetStatus(), U(R"({"networks":[]})"));
  EXPECT_LE(MsSince(start), 300 + 3 * 1200 + kSlackMs);
  EXPECT_TRUE(b.IsPipeLost());
}

TEST_F(PipeTransactTest, AServerThatNeverReadsCannotHoldTheWrite) {
  ServiceBackend b;
  Connect(b);
  fake_.ScriptUnread(ServiceAction::NoRead());
  // Far more than the socket buffers take, so the write itself has to wait for the reader.
  std::string request(16u << 20, 'x');
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.PipeTransact(request, reply, 300));
  EXPECT_LE(MsSince(start), 300 + 3 * 300 + kSlackMs);
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(b.IsPipeLost());
}

TEST_F(PipeTransactTest, LargeMessagesCrossWhole) {
  ServiceBackend b;
  Connect(b);
  // The largest reply allowed, and a request far above any socket buffer.
  std::string big = R"({"ok":true,"pad":")";
  big += std::string(4194304 - big.size() - 2, 'p');
  big += "\"}";
  ASSERT_EQ(big.size(), 4194304u);
  fake_.Script("", ServiceAction::Reply(big));
  std::string request(6u << 20, 'r');
  std::string reply;
  EXPECT_TRUE(b.PipeTransact(request, reply, 5000));
  EXPECT_EQ(reply, big);
  ASSERT_TRUE(fake_.WaitForRequests(2, 1000));
  EXPECT_EQ(LastRequest().body, request);
  EXPECT_FALSE(b.IsPipeLost());
}

TEST_F(PipeTransactTest, FullQueueOfPendingConnectionsIsAFailedWait) {
  ServiceBackend b;
  Connect(b);
  // A server that listens but never accepts, with no room left in its queue.
  std::string busy = (dir_ / "busy.sock").string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, busy.data(), busy.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> pending;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      break;
    }
    pending.push_back(fd);
  }
  ASSERT_LT(pending.size(), 16u) << "the queue never filled";
  setenv(backend::kServicePipePathVariable, busy.c_str(), 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.Hello());
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 290);
  EXPECT_LE(ms, 300 + kSlackMs);
  EXPECT_TRUE(b.IsPipeLost());

  close(listener);
  for (int fd : pending) close(fd);
}

TEST_F(PipeTransactTest, NothingListeningIsAFailedWait) {
  ServiceBackend b;
  Connect(b);
  // A socket file whose server is gone, and a path that is no socket at all.
  std::string stale = (dir_ / "stale.sock").string();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.data(), stale.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  for (const std::string& path : {stale, (dir_ / "missing.sock").string()}) {
    fake_.Script("hello", ServiceAction::Reply(R"({"ok":true})"));
    ASSERT_TRUE(b.Hello());
    ASSERT_FALSE(b.IsPipeLost());
    setenv(backend::kServicePipePathVariable, path.c_str(), 1);
    EXPECT_FALSE(b.Hello()) << path;
    EXPECT_TRUE(b.IsPipeLost()) << path;
    setenv(backend::kServicePipePathVariable, socket_.c_str(), 1);
  }
}

TEST_F(PipeTransactTest, ExchangesRunSideBySide) {
  ServiceBackend b;
  Connect(b);
  b.SetToken(U("t"));
  fake_.Script("status", ServiceAction::Reply(R"({"ok":true,"status":"{\"networks\":[]}"})", 200));
  fake_.Script("join", ServiceAction::Reply(R"({"ok":false,"error":"满员"})", 200));
  fake_.Script("ping", ServiceAction::Reply(R"({"rtt":5})", 200));
  constexpr int kWorkers = 6;
  std::vector<int> joins(kWorkers, 0);
  std::vector<int> pings(kWorkers, 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      joins[i] = b.Join(U("8056c2e21c000001"), U("n"));
      pings[i] = b.Ping(U("8056c2e21c000001"), U("0a1b2c3d4e"));
    });
  }
  QString status = b.GetStatus();
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(status, U(R"({"networks":[]})"));
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(joins[i], -3);
    EXPECT_EQ(pings[i], 5);
  }
  EXPECT_EQ(b.LastError(), U("满员"));
  EXPECT_FALSE(b.IsPipeLost());
  EXPECT_EQ(fake_.Requests().size(), 1u + 1u + 2u * kWorkers);
}
