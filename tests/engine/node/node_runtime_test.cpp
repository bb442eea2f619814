// The node runtime on real sockets and threads: binding, restart, the receive loop's checks and routing by
// network number, a member authorised only by a later heartbeat, and a stop that waits for a heartbeat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/engine/node/node_test_support.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/natpmp/test_natpmp_gateway.h"

namespace qmtest {
namespace {

// The fixture gives each test an initialised but unstarted node, a local controller and a scripted
// peer that is the only other member of the networks it registers. Most tests register a network
// with the controller, start the node, join, and then watch the effect through the status JSON,
// the log or the datagrams the peer gets back. Heartbeats and ticks run on the node's own threads,
// so results that depend on them are polled with a time limit.
[[maybe_unused]] const bool kIsolated = RequireIsolation();

using qm::PacketType;

class NodeRuntimeTest : public ::testing::Test {
 protected:
  // The node is left unstarted so that a test can still change its settings. Port mapping is off
  // here, and the one test about it turns it on again.
  void SetUp() override {
    std::string error;
    TestController::Options options;
    options.echoPublicEndpoint = false;
    ASSERT_TRUE(controller_.Start(options, &error)) << error;
    ASSERT_TRUE(node_.Init(dir_.path(), error)) << error;
    node_.natPmpAllowed = false;
    node_.SetControllerUrl(controller_.Url());
  }
  void TearDown() override {
    // The node stops first because its stop waits for a heartbeat in progress, which needs a
    // controller that can still answer. Tests that have already stopped the node rely on a second
    // stop being harmless.
    node_.Stop();
    controller_.Stop();
  }
  // Registers the network and puts peer_ in it as a member. Call it before Join, which looks the
  // id up at the controller. Two ids may share an index, and the same peer then belongs to both.
  void AddNetwork(const std::string& id, int index, const std::string& joinStatus = "authorized") {
    TestNetwork n;
    n.id = id;
    n.name = id.substr(0, 4);
    n.index = index;
    n.joinStatus = joinStatus;
    controller_.SetNetwork(n);
    TestMember m;
    m.address = peer_.identity.addressText;
    m.ip = "10.147.20.50";
    m.endpoints = {peer_.EndpointText()};
    controller_.SetMember(id, m);
  }
  // Gives -1 unless exactly one other member is listed, so an empty list is never indexed. In
  // these tests 0 means no session yet and 2 an established one.
  int PeerState(qm::Network& net) {
    const qm::JsonValue members = net.StatusJson().Get("members");
    return members.Size() == 1 ? members.At(0).GetInt("state", -1) : -1;
  }

  LogCapture log_;
  TempDir dir_;
  TestController controller_;
  ScriptedPeer peer_;
  qm::Node node_;
};

TEST_F(NodeRuntimeTest, TheDataFolderItCreatesIsTheOwnersAlone) {
  // With an inherited mask of 077 even a folder made with 0777 would end up 0700 and pass. A zero
  // mask leaves the mode to Init alone, and it is restored before the first assertion that could
  // return early.
  const mode_t before = umask(0);
  qm::Node fresh;
  std::string error;
  const std::string folder = dir_.path() + "/fresh";
  const bool ok = fresh.Init(folder, error);
  umask(before);
  ASSERT_TRUE(ok) << error;
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NodeRuntimeTest, BindsAChosenPortRefusesATakenOneAndStartsAgain) {
  ASSERT_TRUE(node_.Start(0));
  const uint16_t port = node_.UdpPort();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(log_.Count("引擎已启动，UDP 端口 " + std::to_string(port)));
  EXPECT_TRUE(node_.Start(0)) << "already running";
  EXPECT_EQ(node_.UdpPort(), port);
  const qm::JsonValue status = node_.StatusJson();
  EXPECT_TRUE(status.GetBool("running"));
  EXPECT_EQ(status.GetInt("udpPort"), port);
  EXPECT_EQ(status.GetBool("ipv6"), node_.HasIpv6());
  TempDir otherDir;
  qm::Node other;
  std::string error;
  ASSERT_TRUE(other.Init(otherDir.path(), error));
  // node_ still holds the port, so this bind must fail and leave the other node stopped with port
  // 0.
  EXPECT_FALSE(other.Start(port));
  EXPECT_EQ(other.LastError(), "UDP 端口绑定失败");
  EXPECT_EQ(other.UdpPort(), 0);
  EXPECT_FALSE(other.IsRunning());
  node_.Stop();
  EXPECT_TRUE(log_.Count("引擎已停止"));
  EXPECT_FALSE(node_.StatusJson().GetBool("running"));
  node_.Stop();  // a second stop does nothing
  ASSERT_TRUE(node_.Start(port)) << "the port is free again after the stop";
  EXPECT_EQ(node_.UdpPort(), port);
  EXPECT_EQ(node_.LastError(), "") << "identity and settings survive; nothing failed";
}

TEST_F(NodeRuntimeTest, MalformedDatagramsAreDroppedAndNetworkNumbersRoute) {
  // Two networks with the same number: the one with the smaller id receives.
  AddNetwork("2222222222222222", 1);
  // The smaller id is registered and joined last, so being first cannot explain why it receives.
  AddNetwork("1111111111111111", 1);
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  auto second = node_.Join("2222222222222222", "", error);
  auto first = node_.Join("1111111111111111", "", error);
  ASSERT_TRUE(first && second) << error;
  const std::vector<uint8_t> valid = peer_.Handshake(1, node_.identity.address, {});
  std::vector<std::vector<uint8_t>> broken;
  // Each broken datagram differs from the valid one in a single respect: cut to 23 bytes, byte 1
  // changed, byte 2 changed, or the last byte missing.
  broken.emplace_back(valid.begin(), valid.begin() + 23);
  broken.push_back(valid);
  broken.back()[1] = 'N';
  broken.push_back(valid);
  broken.back()[2] = 2;
  broken.emplace_back(valid.begin(), valid.end() - 1);  // the declared payload does not fit
  for (size_t i = 0; i < broken.size(); ++i) {
    peer_.SendTo(broken[i], node_.UdpPort());
    EXPECT_TRUE(peer_.Receive(200).empty()) << "datagram " << i;
  }
  EXPECT_EQ(PeerState(*first), 0);
  // The undamaged datagram takes the same path and is answered, which shows that the earlier
  // silence came from the damage.
  peer_.SendTo(valid, node_.UdpPort());
  std::vector<uint8_t> reply;
  qm::ParsedPacket parsed;
  ASSERT_TRUE(peer_.ReceiveType(PacketType::HandshakeReply, 2000, reply, parsed));
  EXPECT_EQ(PeerState(*first), 2);
  EXPECT_EQ(PeerState(*second), 0);
}

TEST_F(NodeRuntimeTest, APendingMemberIsAuthorisedByALaterHeartbeat) {
  AddNetwork("0123456789abcdef", 1, "pending");
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  auto net = node_.Join("0123456789abcdef", "", error);
  ASSERT_TRUE(net) << error;
  EXPECT_EQ(net->StatusJson().Get("members").Size(), 0u);
  // Only the controller's record changes here; the node has to learn of it by itself.
  ASSERT_TRUE(controller_.SetMemberStatus("0123456789abcdef", node_.identity.addressText, "authorized"));
  EXPECT_TRUE(WaitUntil([&] { return net->StatusJson().GetString("status") == "authorized"; }, 8000));
  EXPECT_EQ(net->StatusJson().Get("members").Size(), 1u);
  // Authorised with an address: the tick switches the adapter on, or logs why it cannot.
  EXPECT_TRUE(WaitUntil([&] { return net->StatusJson().GetBool("tun") || log_.Count("启用网卡失败: ") > 0; }, 4000));
}

TEST_F(NodeRuntimeTest, StopWaitsForAHeartbeatInProgress) {
  AddNetwork("0123456789abcdef", 1);
  // The network's first heartbeat, whenever the heartbeat thread sends it, is answered only after 1.5 s.
  TestFault stall;
  // The fault covers the heartbeat path alone, so Join is not held up.
  stall.kind = TestFault::StallBeforeReply;
  stall.path = kHeartbeatPath;
  stall.stallMs = 1500;
  controller_.AddFault(stall);
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  ASSERT_TRUE(node_.Join("0123456789abcdef", "", error)) << error;
  // Stop must begin while the reply is being held back, so the test first waits until the
  // controller has the request.
  ASSERT_TRUE(controller_.WaitForRequests(kHeartbeatPath, 1, 7000));
  const uint64_t start = qm::SteadyMs();
  node_.Stop();
  // The clock starts a little after the request arrived, so 1000 of the 1500 ms are required and
  // 500 ms are left for that gap.
  EXPECT_GE(qm::SteadyMs() - start, 1000u);
  EXPECT_TRUE(log_.Count("引擎已停止"));
  EXPECT_EQ(node_.StatusJson().Get("networks").Size(), 0u);
}

TEST_F(NodeRuntimeTest, MapsThePortOnceTenSecondsAfterTheStart) {
  TestNatPmpGateway gateway;
  NatPmpGatewayBehaviour behaviour;
  behaviour.publicIp = 0xC6336405;  // 198.51.100.5
  std::string error;
  ASSERT_TRUE(gateway.Start(0x7F000001, 0, behaviour, &error)) << error;
  node_.natPmpAllowed = true;
  node_.natPmpOptions.gateway = 0x7F000001;
  node_.natPmpOptions.gatewayPort = gateway.port();
  AddNetwork("0123456789abcdef", 1);
  // Read before Start, so the measured span cannot come out shorter than the node's own wait.
  const uint64_t start = qm::SteadyMs();
  ASSERT_TRUE(node_.Start(0));
  auto net = node_.Join("0123456789abcdef", "", error);
  ASSERT_TRUE(net) << error;
  ASSERT_TRUE(WaitUntil([&] { return !gateway.Requests().empty(); }, 13000));
  EXPECT_GE(qm::SteadyMs() - start, 10000u);
  EXPECT_TRUE(WaitUntil([&] { return node_.PublicEndpoint().valid; }, 3000));
  EXPECT_EQ(node_.PublicEndpoint().ToString(), "198.51.100.5:" + std::to_string(node_.UdpPort()));
  {
    // The flag is read under the network's mutex because the node's threads are still running; the
    // block releases it before the sleep below.
    std::lock_guard<std::mutex> lock(net->mutex);
    EXPECT_TRUE(net->natPmpMapped);
  }
  // Comparing with a count taken after the mapping avoids assuming how many requests one mapping
  // needs.
  const size_t requests = gateway.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(gateway.Requests().size(), requests) << "once per start";
}

}  // namespace
}  // namespace qmtest
