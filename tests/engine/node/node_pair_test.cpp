// Two nodes on loopback, joined through the test controller, reach each other through a forwarder that delays
// every datagram: they hold an authenticated session, probe it, and report measured round trips.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/engine/node/node_test_support.h"
#include "tests/support/controller/test_controller.h"

namespace qmtest {
namespace {

[[maybe_unused]] const bool kIsolated = RequireIsolation();

constexpr const char* kNet = "0123456789abcdef";
constexpr int kDelayMs = 25;

// Two loopback sockets standing for the two members' public endpoints: what arrives on one goes out of the other
// towards the opposite node, kDelayMs later.
class DelayForwarder {
 public:
  DelayForwarder() {
    for (int& fd : fds_) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~DelayForwarder() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
  }
  // The endpoint under which member i appears to the other one.
  std::string EndpointOf(int i) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fds_[i], reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void Start(uint16_t port0, uint16_t port1) {
    ports_[0] = port0;
    ports_[1] = port1;
    running_.store(true);
    thread_ = std::thread([this] { Run(); });
  }

 private:
  struct Pending {
    uint64_t dueMs;
    int fromSocket;
    uint16_t toPort;
    std::vector<uint8_t> bytes;
  };
  void Run() {
    std::deque<Pending> queue;
    std::vector<uint8_t> buffer(65535);
    while (running_.load()) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      poll(p, 2, 2);
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Member 1 sends to socket 0 (member 0's face) for member 0; it leaves through socket 1, member 1's face.
        if (n > 0) queue.push_back({qm::SteadyMs() + kDelayMs, 1 - i, ports_[i], {buffer.begin(), buffer.begin() + n}});
      }
      while (!queue.empty() && queue.front().dueMs <= qm::SteadyMs()) {
        const Pending& d = queue.front();
        qm::Endpoint to = Loopback(d.toPort);
        sendto(fds_[d.fromSocket], d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, to.Sockaddr(), to.SockaddrLength());
        queue.pop_front();
      }
    }
  }
  int fds_[2] = {-1, -1};
  uint16_t ports_[2] = {0, 0};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

TEST(NodePairTest, TwoMembersAuthenticateAndMeasureTheirRoundTrip) {
  LogCapture log;
  std::string error;
  TestController controller;
  TestController::Options options;
  options.echoPublicEndpoint = false;
  ASSERT_TRUE(controller.Start(options, &error)) << error;
  TestNetwork n;
  n.id = kNet;
  n.name = "pair";
  controller.SetNetwork(n);
  TempDir dirs[2];
  qm::Node nodes[2];
  DelayForwarder forwarder;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nodes[i].Init(dirs[i].path(), error)) << error;
    nodes[i].natPmpAllowed = false;
    nodes[i].SetControllerUrl(controller.Url());
    ASSERT_TRUE(nodes[i].Start(0));
    qm::Endpoint face;
    ASSERT_TRUE(qm::ParseEndpoint(forwarder.EndpointOf(i), face));
    nodes[i].SetPublicEndpoint(face);  // what the heartbeat reports to the controller
  }
  // Member 0 is reached on forwarder socket 0, and its datagrams leave the forwarder towards member 1 from it.
  forwarder.Start(nodes[0].UdpPort(), nodes[1].UdpPort());
  std::shared_ptr<qm::Network> nets[2];
  for (int i = 0; i < 2; ++i) {
    nets[i] = nodes[i].Join(kNet, i == 0 ? "alpha" : "beta", error);
    ASSERT_TRUE(nets[i]) << error;
  }
  auto member = [&](int i) {
    const qm::JsonValue members = nets[i]->StatusJson().Get("members");
    return members.Size() == 1 ? members.At(0) : qm::JsonValue();
  };
  // The heartbeats carry each member's endpoint to the other.
  ASSERT_TRUE(WaitUntil([&] { return !member(0).GetString("candidate").empty() &&
                                     !member(1).GetString("candidate").empty(); }, 20000))
      << nets[0]->StatusJson().Dump() << "\n" << nets[1]->StatusJson().Dump();
  EXPECT_EQ(member(0).GetString("candidate"), forwarder.EndpointOf(1));
  EXPECT_EQ(member(0).GetString("name"), "beta");
  // The ping opens the link on demand.
  const int first = nets[0]->Ping(nodes[1].identity.addressText);
  ASSERT_GE(first, 0) << log.All();
  EXPECT_EQ(member(0).GetInt("state"), 2);
  EXPECT_TRUE(WaitUntil([&] { return member(1).GetInt("state") == 2; }, 2000));
  // Both ticks probe the link; each side measures the forwarder's two delays.
  EXPECT_TRUE(WaitUntil([&] { return member(0).GetInt("rtt") >= 2 * kDelayMs &&
                                     member(1).GetInt("rtt") >= 2 * kDelayMs; }, 6000))
      << nets[0]->StatusJson().Dump() << "\n" << nets[1]->StatusJson().Dump();
  EXPECT_GE(nets[0]->Ping(nodes[1].identity.addressText), 2 * kDelayMs);
  for (int i = 0; i < 2; ++i) {
    const qm::JsonValue m = member(i);
    EXPECT_TRUE(m.GetBool("connected"));
    EXPECT_TRUE(m.GetBool("direct"));
    EXPECT_TRUE(m.GetBool("verified"));
    EXPECT_EQ(m.GetString("endpoint"), forwarder.EndpointOf(1 - i));
    EXPECT_FALSE(m.GetBool("relay"));
    EXPECT_EQ(m.GetString("relayVia"), "");
    EXPECT_TRUE(m.GetBool("online"));
    // "online" from the handshake, or the controller's status again once a later heartbeat brought it.
    const std::string state = nets[i]->StatusJson().GetString("status");
    EXPECT_TRUE(state == "online" || state == "authorized") << state;
  }
  EXPECT_TRUE(log.Count("与 " + nodes[1].identity.addressText + " 建立加密直连"));
  EXPECT_TRUE(nodes[1].Leave(kNet));
  EXPECT_EQ(nodes[1].StatusJson().Get("networks").Size(), 0u);
  for (qm::Node& node : nodes) node.Stop();
  EXPECT_EQ(log.Count("引擎已停止"), 2u);
  controller.Stop();
}

}  // namespace
}  // namespace qmtest
