// Joining, leaving, the member list and the controller heartbeat against the test controller: every reply case,
// refusals, a pending member, strict reading of controller values, the heartbeat's timing, relay part, refusal
// and public endpoint.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "engine/adapter/tap_adapter.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/engine/node/node_test_support.h"
#include "tests/support/common/loopback_udp.h"
#include "tests/support/controller/test_controller.h"

namespace qmtest {
namespace {

// Runs a real node against a controller inside the test process and checks what joins, leaves and
// heartbeats make of its replies. Each test scripts the controller's members, routes or faults,
// triggers a request, then compares the status document, the recorded requests, the log text and
// fields read straight from the network object. The join tests go through the node; the heartbeat
// tests build a network by hand and send each heartbeat themselves with an invented clock. Log
// lines are matched by their text, so rewording one in the engine breaks the test that counts it.
[[maybe_unused]] const bool kIsolated = RequireIsolation();

constexpr const char* kNet = "0123456789abcdef";

// SetUp initialises the node but leaves it stopped, because some tests need the state before
// Start; a test that joins has to call Start itself.
class NodeJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    TestController::Options options;
    // With the echo off, the controller reports no public endpoint unless a test scripts one,
    // which the heartbeat test for the single empty endpoint text depends on.
    options.echoPublicEndpoint = false;
    ASSERT_TRUE(controller_.Start(options, &error)) << error;
    TestNetwork n;
    n.id = kNet;
    n.name = "lab";
    // Only the first route is well formed: the second has text after the prefix and the third has
    // an octet above 255. The authorised join expects exactly the first to survive.
    n.routes = {"10.200.0.0/16", "10.9.0.0/16 dev eth0", "10.300.0.0/16"};
    controller_.SetNetwork(n);
    ASSERT_TRUE(node_.Init(dir_.path(), error)) << error;
    node_.natPmpAllowed = false;
    node_.SetControllerUrl(controller_.Url());
    // The token comes back in the join body, in the Authorization header and in the heartbeat
    // body, and the tests compare it literally.
    node_.SetToken("secret-token");
  }
  // The node stops first, while the controller it talks to is still there to answer.
  void TearDown() override {
    node_.Stop();
    controller_.Stop();
  }
  // Builds a fresh TestMember, so whatever is not passed has its default. To change one flag and
  // keep the rest, read the member with GetMember first, as the online and offline test does.
  void Script(const std::string& address, const std::string& ip, std::vector<std::string> endpoints,
              bool online = true) {
    TestMember m;
    m.address = address;
    m.ip = ip;
    m.endpoints = std::move(endpoints);
    m.online = online;
    controller_.SetMember(kNet, m);
  }
  // Searches a snapshot of the status document. An address that is not listed yields a default
  // JsonValue, so a check for an empty text should stand beside one on the size of the list.
  qm::JsonValue Member(qm::Network& net, const std::string& address) {
    const qm::JsonValue members = net.StatusJson().Get("members");
    for (size_t i = 0; i < members.Size(); ++i) {
      if (members.At(i).GetString("address") == address) return members.At(i);
    }
    return qm::JsonValue();
  }
  // A reply of the controller's join route in place of the scripted one.
  void JoinReply(const std::string& body) {
    // The body is captured by value because the route stays installed after this call has returned
    // and its argument is gone.
    controller_.SetRoute("POST", kJoinPath, [body](const RecordedRequest&) {
      HttpReply r;
      r.body = body;
      return r;
    });
  }

  // Members are destroyed in reverse order: the node goes first, then the controller, then the
  // directory the node was initialised with, and the log capture last.
  LogCapture log_;
  TempDir dir_;
  TestController controller_;
  qm::Node node_;
};

TEST_F(NodeJoinTest, JoinNeedsARunningNodeAndAWellFormedId) {
  std::string error;
  EXPECT_FALSE(node_.Join(kNet, "", error));
  EXPECT_EQ(error, "引擎未启动");
  ASSERT_TRUE(node_.Start(0));
  EXPECT_FALSE(node_.Join("../../x", "", error));
  EXPECT_FALSE(error.empty());
  // The count covers both attempts above, so neither the stopped node nor the malformed id got as
  // far as a request.
  EXPECT_EQ(controller_.RequestCount(kJoinPath), 0u) << "nothing was sent";
}

TEST_F(NodeJoinTest, AJoinInFlightWhileTheNodeStopsAddsNothing) {
  ASSERT_TRUE(node_.Start(0));
  // Set by the controller's handler once the join request has arrived. The handler then holds the
  // reply back for 400 ms, which is the window in which Stop has to fall.
  std::atomic<bool> asked{false};
  controller_.SetRoute("POST", kJoinPath, [&](const RecordedRequest&) {
    asked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    HttpReply r;
    r.body = "{\"status\":\"authorized\",\"network\":{\"name\":\"lab\",\"ip\":\"10.147.20.2\","
             "\"subnet\":\"10.147.20.0/24\",\"index\":1},\"members\":[]}";
    return r;
  });
  std::shared_ptr<qm::Network> net;
  std::string error;
  std::thread joiner([&] { net = node_.Join(kNet, "", error); });
  // Waiting for the flag, not for a fixed time, ensures that the request is already out when the
  // node stops. Otherwise the join could be refused before sending, which the test above covers
  // already.
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); }, 3000));
  node_.Stop();
  // The thread writes net and error, so they may be read only after it has been joined.
  joiner.join();
  EXPECT_FALSE(net);
  EXPECT_EQ(error, "引擎未启动");
  EXPECT_EQ(node_.FindNetwork(kNet), nullptr);
  // Started again, the same join goes through, and the node's end stops what it holds.
  ASSERT_TRUE(node_.Start(0));
  // The slow route is still installed and still refers to the local flag, so this join also takes
  // the 400 ms and must finish before the test returns.
  net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
}

TEST_F(NodeJoinTest, ConcurrentStartsStartTheNodeOnce) {
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { started += node_.Start(0) ? 1 : 0; });
  for (auto& t : callers) t.join();
  // A caller that finds the node already running gets true as well, so all four count; the single
  // log line below shows that only one of them did the starting.
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(node_.IsRunning());
  EXPECT_EQ(log_.Count("引擎已启动"), 1u);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { node_.Stop(); });
  for (auto& t : stoppers) t.join();
  EXPECT_FALSE(node_.IsRunning());
  // Four calls to Stop leave one line, so a repeated Stop passes without effect.
  EXPECT_EQ(log_.Count("引擎已停止"), 1u);
}

TEST_F(NodeJoinTest, AuthorisedJoinAppliesSettingsAndMembers) {
  // Of the five scripted members two survive: the addresses of 9 and 11 characters and the one
  // that is not hexadecimal are dropped, while the last keeps its entry and loses only its
  // unreadable IP.
  Script("aaaaaaaaaa", "10.147.20.10", {"127.0.0.1:9100", "10.147.20.77:9100"});
  Script("bbbbbbbbb", "10.147.20.11", {});     // 9 characters
  Script("bbbbbbbbbbb", "10.147.20.12", {});   // 11 characters
  Script("zzzzzzzzzz", "10.147.20.13", {});    // not hexadecimal
  Script("cccccccccc", "10.147.20.14x", {});  // an address with trailing text is no address
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  auto net = node_.Join(kNet, "alpha", error);
  ASSERT_TRUE(net) << error;
  EXPECT_EQ(node_.DisplayName(), "alpha");
  const RecordedRequest join = controller_.RequestsFor(kJoinPath).back();
  qm::JsonValue body;
  ASSERT_TRUE(qm::ParseJson(join.body, body));
  // The whole text is compared, so a new, renamed or reordered field in the join request fails
  // here. The keys stand in alphabetical order.
  EXPECT_EQ(join.body, "{\"address\":\"" + node_.identity.addressText +
                           "\",\"displayName\":\"alpha\",\"networkId\":\"0123456789abcdef\",\"platform\":\"linux\","
                           "\"publicKey\":\"" +
                           qm::HexEncode(node_.identity.publicKey) + "\",\"token\":\"secret-token\"}");
  EXPECT_EQ(join.Header("Authorization"), "Bearer secret-token");
  EXPECT_TRUE(log_.Count("加入网络 0123456789abcdef：authorized"));
  EXPECT_TRUE(log_.Count("网络 lab (0123456789abcdef) 启动"));
  const qm::JsonValue status = net->StatusJson();
  EXPECT_EQ(status.GetString("name"), "lab");
  EXPECT_FALSE(status.GetString("ip").empty());
  // The controller's network status, or "online" once the tick found the adapter up.
  EXPECT_TRUE(status.GetString("status") == "authorized" || status.GetString("status") == "online") << status.Dump();
  EXPECT_EQ(net->config.routes, (std::vector<std::string>{"10.200.0.0/16"})) << "routes are read strictly";
  const qm::JsonValue members = status.Get("members");
  ASSERT_EQ(members.Size(), 2u) << status.Dump();
  const qm::JsonValue a = Member(*net, "aaaaaaaaaa");
  EXPECT_EQ(a.GetString("ip"), "10.147.20.10");
  EXPECT_EQ(a.GetString("candidate"), "127.0.0.1:9100") << "an endpoint inside the overlay is no candidate";
  // The fallback -1 differs from the expected 0, so a missing field cannot pass for an idle
  // session.
  EXPECT_EQ(a.GetInt("state", -1), 0);
  EXPECT_EQ(a.GetInt("rtt"), -1);
  EXPECT_EQ(Member(*net, "cccccccccc").GetString("ip"), "");
  EXPECT_TRUE(net->FindSessionByIp(0x0A93140A));
  // The join switches the adapter on (in this test's own network namespace when it runs as root); when that is
  // impossible the join still succeeds and the reason is kept.
  if (status.GetBool("tun")) {
    EXPECT_TRUE(qm::AdapterHasIPv4("Quelmora", status.GetString("ip")));
  } else {
    EXPECT_FALSE(net->DiagnosticsJson().GetString("lastError").empty());
  }
}

TEST_F(NodeJoinTest, PendingJoinStartsTheNetworkWithoutMembers) {
  TestNetwork n;
  // Reads the network back so that only the join status changes and the name and routes stay as
  // SetUp made them.
  ASSERT_TRUE(controller_.GetNetwork(kNet, &n));
  n.joinStatus = "pending";
  controller_.SetNetwork(n);
  // The member is scripted so that the empty list below comes from the pending status and not from
  // a controller with nobody to report.
  Script("aaaaaaaaaa", "10.147.20.10", {"127.0.0.1:9100"});
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  auto net = node_.Join(kNet, "", error);
  ASSERT_TRUE(net) << error;
  EXPECT_TRUE(log_.Count("加入网络 0123456789abcdef：pending"));
  const qm::JsonValue status = net->StatusJson();
  EXPECT_EQ(status.GetString("status"), "connecting");
  EXPECT_EQ(status.Get("members").Size(), 0u);
  EXPECT_EQ(status.Get("relayPools").Size(), 0u);
  EXPECT_FALSE(status.GetBool("tun"));
  // An empty display name in the join falls back to this default.
  EXPECT_EQ(node_.DisplayName(), "Linux 节点");
}

TEST_F(NodeJoinTest, RepliesOfAnyShapeFallBackFieldByField) {
  struct Case {
    const char* reply;
    const char* logged;
    const char* name;
    const char* subnet;
    int prefix;
    int index;
  };
  // Each field is judged alone. In the fourth reply the index 65538 keeps its low 16 bits, 65538 -
  // 65536 = 2. In the last one a numeric name, a subnet with a trailing letter, a prefix above 32,
  // an index given as text and an address with a trailing space each give way to the default, and
  // the join still succeeds.
  const Case cases[] = {
      {"{\"status\":\"authorized\"}", "authorized", kNet, "10.147.20.0/24", 24, 1},
      {"{}", "已提交", kNet, "10.147.20.0/24", 24, 1},
      {"not json at all", "已提交", kNet, "10.147.20.0/24", 24, 1},
      {"{\"network\":{\"name\":\"n\",\"subnet\":\"10.1.0.0/16\",\"prefix\":16,\"index\":65538}}", "已提交", "n",
       "10.1.0.0/16", 16, 2},
      {"{\"network\":{\"name\":7,\"subnet\":\"10.1.0.0/16x\",\"prefix\":40,\"index\":\"3\",\"ip\":\"10.1.0.5 \"}}",
       "已提交", kNet, "10.147.20.0/24", 24, 1},
  };
  ASSERT_TRUE(node_.Start(0));
  for (const Case& c : cases) {
    JoinReply(c.reply);
    std::string error;
    auto net = node_.Join(kNet, "", error);
    ASSERT_TRUE(net) << c.reply << ": " << error;
    EXPECT_TRUE(log_.Count(std::string("加入网络 0123456789abcdef：") + c.logged)) << c.reply;
    EXPECT_EQ(net->config.name, c.name) << c.reply;
    EXPECT_EQ(net->config.subnet, c.subnet) << c.reply;
    EXPECT_EQ(net->config.prefix, c.prefix) << c.reply;
    EXPECT_EQ(net->config.index, c.index) << c.reply;
    EXPECT_EQ(net->config.ip, "") << c.reply;
    EXPECT_TRUE(net->config.allowLan);
    EXPECT_FALSE(net->config.allowInternet);
    EXPECT_EQ(net->config.maxPeers, 64);
    // Leaving matters for the next round: a join to a network that is still held returns the
    // existing object, so the defaults would not be seen on a new one.
    ASSERT_TRUE(node_.Leave(kNet));
  }
}

TEST_F(NodeJoinTest, RefusedOrUnreachableControllerCreatesNothing) {
  ASSERT_TRUE(node_.Start(0));
  TestFault fault;
  fault.path = kJoinPath;
  fault.status = 403;
  // The message in the reply's body becomes the error text; the second fault has no body, and the
  // error falls back to the HTTP status.
  fault.body = MessageBody("令牌无效");
  controller_.AddFault(fault);
  std::string error;
  EXPECT_FALSE(node_.Join(kNet, "", error));
  EXPECT_EQ(error, "令牌无效");
  EXPECT_EQ(node_.LastError(), "令牌无效");
  fault.body = "";
  fault.status = 500;
  controller_.AddFault(fault);
  EXPECT_FALSE(node_.Join(kNet, "", error));
  EXPECT_EQ(error, "HTTP 500");
  // Port 1 on loopback stands for a controller that cannot be reached, so this failure comes from
  // the connection and not from a reply.
  node_.SetControllerUrl("http://127.0.0.1:1");
  EXPECT_FALSE(node_.Join(kNet, "", error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(node_.StatusJson().Get("networks").Size(), 0u);
}

TEST_F(NodeJoinTest, RejoinKeepsTheNetworkAndItsSessionsAndLeaveDropsIt) {
  Script("aaaaaaaaaa", "10.147.20.10", {"127.0.0.1:9100"});
  ASSERT_TRUE(node_.Start(0));
  std::string error;
  auto first = node_.Join(kNet, "", error);
  ASSERT_TRUE(first);
  {
    std::lock_guard<std::mutex> lock(first->mutex);
    // 33 is a marker. A session built anew would report -1, as a fresh member does in the
    // authorised join, so finding 33 after the second join proves that the session was kept.
    first->FindSession(first->sessions.begin()->first)->rttMs = 33;
  }
  auto second = node_.Join(kNet, "", error);
  EXPECT_EQ(first, second);
  // The searched word occurs in both the node's and the network's start line, hence two; a network
  // started again would make it three.
  EXPECT_EQ(log_.Count("启动"), 2u) << "the node's start line and one network start line";
  EXPECT_EQ(Member(*second, "aaaaaaaaaa").GetInt("rtt"), 33);
  EXPECT_TRUE(node_.Leave(kNet));
  EXPECT_FALSE(node_.FindNetwork(kNet));
  const size_t leaves = controller_.RequestCount(kLeavePath);
  EXPECT_FALSE(node_.Leave("1111111111111111")) << "never joined";
  EXPECT_EQ(controller_.RequestCount(kLeavePath), leaves + 1) << "the leave request still goes out";
}

// Network built without a join and, in all but one test, on a node that is not started. Its timing
// therefore depends on the time handed to Heartbeat, and the requests can be counted exactly.
class HeartbeatTest : public NodeJoinTest {
 protected:
  void SetUp() override {
    NodeJoinTest::SetUp();
    // The node's own entry in the member list supplies the overlay address that the heartbeat
    // reply brings back.
    TestMember self;
    self.address = node_.identity.addressText;
    self.ip = "10.147.20.2";
    controller_.SetMember(kNet, self);
    qm::NetworkConfig c;
    c.id = kNet;
    c.name = "lab";
    net_ = std::make_unique<qm::Network>(&node_, c);
    net_->Start();
    now_ = 1000000;
  }
  void TearDown() override {
    // The network holds a pointer to the node, so it has to go before the base class stops the
    // node.
    net_.reset();
    NodeJoinTest::TearDown();
  }
  // Needs at least one heartbeat sent, since it takes the last recorded request. A body is written
  // before its reply is read, so what a reply changes shows only in the body of the next beat.
  qm::JsonValue LastBody() {
    qm::JsonValue body;
    qm::ParseJson(controller_.RequestsFor(kHeartbeatPath).back().body, body);
    return body;
  }
  // Moves the clock by exactly the heartbeat interval, the smallest step that sends, so each call
  // makes one request.
  void Beat() {
    now_ += 5000;
    net_->Heartbeat(now_);
  }
  std::unique_ptr<qm::Network> net_;
  uint64_t now_ = 0;
};

TEST_F(HeartbeatTest, SentEveryFiveSecondsWithTheNodesView) {
  net_->Heartbeat(now_);
  // One millisecond short of the interval sends nothing, and the skipped call does not restart the
  // wait: 5000 ms after the first beat the next one goes out.
  net_->Heartbeat(now_ + 4999);
  EXPECT_EQ(controller_.RequestCount(kHeartbeatPath), 1u);
  net_->Heartbeat(now_ + 5000);
  EXPECT_EQ(controller_.RequestCount(kHeartbeatPath), 2u);
  const qm::JsonValue body = LastBody();
  EXPECT_EQ(body.Get("endpoints").Dump(), "[\"\"]") << "one empty text while no public endpoint is known";
  EXPECT_TRUE(body.Get("localEndpoints").IsArray());
  EXPECT_FALSE(body.Has("relay"));
  EXPECT_EQ(body.GetString("networkId"), kNet);
  EXPECT_EQ(body.GetString("token"), "secret-token");
  EXPECT_EQ(body.GetInt("rxBytes", -1), 0);
  // The reply's network status authorises the member and its list arrives.
  EXPECT_TRUE(net_->authorized);
  EXPECT_EQ(net_->StatusJson().GetString("ip"), "10.147.20.2");
}

TEST_F(HeartbeatTest, AMalformedSubnetKeepsTheOneInForceAndIsLogged) {
  Beat();
  // The first beat puts a valid /24 in force; without it there would be nothing for the malformed
  // subnet to leave untouched.
  ASSERT_EQ(net_->overlayMask, 0xFFFFFF00u);
  TestNetwork n;
  n.id = kNet;
  n.name = "lab";
  n.subnet = "10.147.20.0/24x";
  controller_.SetNetwork(n);
  Beat();
  EXPECT_EQ(net_->config.subnet, "10.147.20.0/24");
  EXPECT_EQ(net_->overlayMask, 0xFFFFFF00u) << "the overlay filters stay on";
  EXPECT_EQ(net_->overlayNet, 0x0A931400u);
  EXPECT_EQ(log_.Count("控制器下发的子网无法解析"), 1u);
  Beat();
  EXPECT_EQ(log_.Count("控制器下发的子网无法解析"), 1u) << "the same one is logged once";
}

TEST_F(HeartbeatTest, RelayPartBecomesThePoolOrTheSingleRelay) {
  TestRelayPart part;
  part.present = true;
  part.hasList = true;
  // Entry 2 has no host, entry 3 has port 0 and entry 4 has port 65536, one above the largest, so
  // entries 1 and 5 make up the pool. Entry 1 comes first but carries 90 where entry 5 carries 20,
  // and entry 5 is chosen.
  part.list = {{1, "192.0.2.1", 7000, "t1", 10, 1, 90, 3, 20},
               {2, "", 7000, "", 0, 0, 0, 0, -1},
               {3, "192.0.2.3", 0, "", 0, 0, 0, 0, -1},
               {4, "192.0.2.4", 65536, "", 0, 0, 0, 0, -1},
               {5, "192.0.2.5", 7001, "t5", 10, 1, 20, 1, -1}};
  controller_.SetRelay(kNet, part);
  Beat();
  qm::JsonValue status = net_->StatusJson();
  ASSERT_EQ(status.Get("relayPools").Size(), 2u) << status.Dump();
  EXPECT_EQ(status.GetString("relayHost"), "192.0.2.5") << "the first entry below the high-water mark";
  EXPECT_EQ(node_.Relay().host, "192.0.2.5");
  // A second beat is needed because the relay picked from the last reply is first reported in the
  // following request.
  Beat();
  EXPECT_EQ(LastBody().GetString("relay"), "192.0.2.5:7001");
  // Only unusable entries: the pool empties and the relay is off.
  part.list = {{2, "", 7000, "", 0, 0, 0, 0, -1}};
  controller_.SetRelay(kNet, part);
  Beat();
  EXPECT_EQ(net_->StatusJson().Get("relayPools").Size(), 0u);
  EXPECT_FALSE(net_->relay.enabled);
  EXPECT_TRUE(log_.Count("控制器下发的中转池为空，服务器中转停用"));
  // No list: the single relay, switched off when its host is empty.
  part.hasList = false;
  part.host = "";
  part.port = 7000;
  // Enabled stays true on purpose here: the empty host alone has to switch the relay off.
  part.enabled = true;
  controller_.SetRelay(kNet, part);
  Beat();
  EXPECT_FALSE(net_->relay.enabled);
  Beat();
  EXPECT_FALSE(LastBody().Has("relay"));
  part.host = "192.0.2.9";
  controller_.SetRelay(kNet, part);
  Beat();
  EXPECT_TRUE(net_->relay.enabled);
  EXPECT_EQ(net_->StatusJson().GetString("relayHost"), "192.0.2.9");
  // Another single relay is registered with at the next tick, not only when the last registration has aged.
  auto registeredAt = [&] {
    std::lock_guard<std::mutex> lock(net_->mutex);
    return net_->lastRelayRegisterMs;
  };
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    // An arbitrary non-zero mark. An unchanged relay leaves it alone, while a new host resets it
    // to 0, which makes the registration due at once.
    net_->lastRelayRegisterMs = 12345;
  }
  Beat();
  EXPECT_EQ(registeredAt(), 12345u) << "the same relay again keeps its registration time";
  part.host = "192.0.2.10";
  controller_.SetRelay(kNet, part);
  Beat();
  EXPECT_EQ(registeredAt(), 0u);
}

TEST_F(HeartbeatTest, RefusalDisconnectsOnceAndOtherFailuresChangeNothing) {
  Beat();
  ASSERT_TRUE(net_->authorized);
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    qm::NodeAddress a;
    qm::ParseNodeAddress("aaaaaaaaaa", a);
    // A planted session in state 2 gives the refusal a link to take down; the other failures must
    // leave the network authorised.
    qm::PeerSession& s = net_->GetOrCreateSession(a);
    s.state = 2;
    s.lastRxMs = 5;
  }
  for (int status : {402, 500}) {
    TestFault f;
    f.path = kHeartbeatPath;
    f.status = status;
    controller_.AddFault(f);
    Beat();
    EXPECT_TRUE(net_->authorized) << status;
  }
  TestFault refusal;
  refusal.path = kHeartbeatPath;
  refusal.status = 401;
  // Two refusals cover the next two beats, and the third beat gets the ordinary reply again.
  refusal.times = 2;
  refusal.body = MessageBody("expired");
  controller_.AddFault(refusal);
  Beat();
  EXPECT_FALSE(net_->authorized);
  EXPECT_EQ(net_->StatusJson().GetString("status"), "unauthorized");
  EXPECT_EQ(net_->sessions.begin()->second->state, 0);
  EXPECT_EQ(log_.Count("控制器拒绝本机（HTTP 401），已自动断开: expired"), 1u);
  Beat();
  EXPECT_EQ(log_.Count("控制器拒绝本机"), 1u) << "the second refusal only logs at debug level";
  Beat();
  EXPECT_TRUE(net_->authorized) << "the next good heartbeat authorises again";
}

TEST_F(HeartbeatTest, ControllersViewOfThePublicEndpointUntilARelayReportsOne) {
  TestMember self;
  ASSERT_TRUE(controller_.GetMember(kNet, node_.identity.addressText, &self));
  self.publicEndpoint = "198.51.100.7:4242";
  controller_.SetMember(kNet, self);
  Beat();
  EXPECT_EQ(node_.PublicEndpoint().ToString(), "198.51.100.7:4242");
  // The endpoint learned from the previous reply goes out with this request.
  Beat();
  EXPECT_EQ(LastBody().Get("endpoints").Dump(), "[\"198.51.100.7:4242\"]");
  // Stands in for a relay's report of the public endpoint. From here on the controller's view is
  // ignored, so the changed .8 address below must not replace .7.
  net_->observedCount.store(1);
  ASSERT_TRUE(controller_.GetMember(kNet, node_.identity.addressText, &self));
  self.publicEndpoint = "198.51.100.8:4243";
  controller_.SetMember(kNet, self);
  Beat();
  EXPECT_EQ(node_.PublicEndpoint().ToString(), "198.51.100.7:4242");
}

TEST_F(HeartbeatTest, MemberListChangesTakeEffect) {
  Script("aaaaaaaaaa", "10.147.20.10", {"127.0.0.1:9100", "127.0.0.2:9100"});
  Beat();
  ASSERT_EQ(Member(*net_, "aaaaaaaaaa").GetString("candidate"), "127.0.0.1:9100");
  // New ports remove the candidates of the old ones; an empty list keeps what is known.
  Script("aaaaaaaaaa", "10.147.20.20", {"127.0.0.3:9200"});
  Beat();
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    qm::PeerSession* s = net_->sessions.begin()->second.get();
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0].ToString(), "127.0.0.3:9200");
    // A change of overlay address adds the new lookup entry without removing the old one, so .10
    // and .20 both lead to this member.
    EXPECT_TRUE(net_->FindSessionByIp(0x0A93140A)) << "the old overlay address still names the member";
    EXPECT_TRUE(net_->FindSessionByIp(0x0A931414));
  }
  Script("aaaaaaaaaa", "10.147.20.20", {});
  Beat();
  EXPECT_EQ(Member(*net_, "aaaaaaaaaa").GetString("candidate"), "127.0.0.3:9200");
  ASSERT_TRUE(controller_.RemoveMember(kNet, "aaaaaaaaaa"));
  Beat();
  // The node's own entry is still in the controller's list, but it never gets a session, so
  // removing the one other member leaves none.
  EXPECT_EQ(net_->sessions.size(), 0u);
  EXPECT_FALSE(net_->FindSessionByIp(0x0A931414));
}

// The controller's online and allowed flags in the heartbeat's member list, against each state a session can be
// in: an established session goes offline only when the member was silent for 8 s, a handshake stops at once, a
// member that is not allowed drops its link, and one that comes back online while traffic waits is linked at once.
TEST_F(HeartbeatTest, OnlineAndOfflineChangesOfTheMemberList) {
  // This test needs a running node, because the member that comes back must receive a real
  // handshake over UDP.
  ASSERT_TRUE(node_.Start(0));
  uint16_t port = 0;
  const int member = BindLoopbackUdp(port);
  ASSERT_GE(member, 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  // One row per member: the session state planted before the beat, the controller's flags in that
  // beat, and what must be left. Rows 1 and 2 lie either side of the 8 s limit: silent for 9000 ms
  // goes offline, 5000 ms stays linked. Row 9 wants a link but has no endpoint, so it remains idle
  // and still wanted.
  struct Case {
    const char* address;
    int state;
    bool wanted;
    int64_t rxAgoMs;  // -1: nothing received yet
    bool online, allowed;
    bool withEndpoint;
    // expected
    int stateAfter;
    bool wantedAfter;
    const char* line;  // "" for none
  } cases[] = {
      {"b000000001", 2, true, 9000, false, true, true, 0, false, "对端 10.147.20.101 已被控制器判定下线，会话立即置离线"},
      {"b000000002", 2, true, 5000, false, true, true, 2, true, ""},
      {"b000000003", 2, true, -1, false, true, true, 0, false, "对端 10.147.20.103 已被控制器判定下线"},
      {"b000000004", 1, true, -1, false, true, true, 0, false, "对端 10.147.20.104 握手中已下线，停止握手"},
      {"b000000005", 0, false, -1, false, true, true, 0, false, ""},
      {"b000000006", 2, true, 100, true, false, true, 0, false, ""},
      {"b000000007", 0, true, -1, true, true, true, 1, true, "按需建链 10.147.20.107（待处理任务）"},
      {"b000000008", 0, false, -1, true, true, true, 0, false, ""},
      {"b000000009", 0, true, -1, true, true, false, 0, true, ""},
      {"b00000000a", 2, true, 20000, true, true, true, 2, true, ""},
  };
  // Appends the last two characters of the address, so b000000001 becomes 10.147.20.101. For the
  // row ending in 0a that would give no valid address, so the loop below sets .110 itself.
  auto ip = [](const Case& k) { return "10.147.20.1" + std::string(k.address).substr(8); };
  for (const Case& k : cases) {
    Script(k.address, k.address[9] == 'a' ? "10.147.20.110" : ip(k),
           k.withEndpoint ? std::vector<std::string>{endpoint} : std::vector<std::string>{});
  }
  // This beat creates the sessions, which are then overwritten with each row's starting state.
  Beat();
  // The planted times are taken from the steady clock and not from the fixture's invented one,
  // since the silence of a session is measured against real time.
  const uint64_t now = qm::SteadyMs();
  {
    std::lock_guard<std::mutex> lock(net_->mutex);
    ASSERT_EQ(net_->sessions.size(), std::size(cases));
    for (const Case& k : cases) {
      qm::NodeAddress a;
      ASSERT_TRUE(qm::ParseNodeAddress(k.address, a));
      qm::PeerSession* s = net_->FindSession(a);
      ASSERT_NE(s, nullptr) << k.address;
      s->state = k.state;
      s->wanted = k.wanted;
      s->lastRxMs = k.rxAgoMs < 0 ? 0 : now - static_cast<uint64_t>(k.rxAgoMs);
      // Non-zero times are planted for every open link, so that the zeros checked afterwards show
      // a real reset.
      s->linkStartMs = k.state != 0 ? now - 1000 : 0;
      s->lastProbeMs = k.state != 0 ? now - 500 : 0;
      s->probeOutstanding = k.state == 2;
    }
  }
  for (const Case& k : cases) {
    TestMember m;
    ASSERT_TRUE(controller_.GetMember(kNet, k.address, &m));
    // Only the two flags change; address and endpoints stay as first scripted, so the second beat
    // differs in nothing else.
    m.online = k.online;
    m.allowed = k.allowed;
    controller_.SetMember(kNet, m);
  }
  Beat();
  for (const Case& k : cases) {
    std::lock_guard<std::mutex> lock(net_->mutex);
    qm::NodeAddress a;
    qm::ParseNodeAddress(k.address, a);
    const qm::PeerSession* s = net_->FindSession(a);
    ASSERT_NE(s, nullptr) << k.address;
    EXPECT_EQ(s->online, k.online) << k.address;
    EXPECT_EQ(s->state, k.stateAfter) << k.address;
    EXPECT_EQ(s->wanted, k.wantedAfter) << k.address;
    if (*k.line) {
      EXPECT_EQ(log_.Count(k.line), 1u) << k.address << "\n" << log_.All();
    }
    // Rows that are not allowed are left out: for them only the state and the wanted flag are
    // checked.
    if (k.state != 0 && k.stateAfter == 0 && k.allowed) {
      // Taken offline: nothing of the old link is left to time out or to be probed.
      EXPECT_EQ(s->lastRxMs, 0u) << k.address;
      EXPECT_EQ(s->linkStartMs, 0u) << k.address;
      if (k.state == 2) {
        EXPECT_FALSE(s->probeOutstanding) << k.address;
      }
      if (k.state == 1) {
        EXPECT_EQ(s->lastProbeMs, 0u) << k.address;
      }
    }
    if (k.stateAfter == 1 && k.state == 0) {
      // Both times must be at or after the moment of planting, which shows that the link was
      // opened by this beat.
      EXPECT_GE(s->linkStartMs, now) << k.address;
      EXPECT_GE(s->wantedSinceMs, now) << k.address;
    }
  }
  // Totals over all rows catch a line logged for a member whose row expects none.
  EXPECT_EQ(log_.Count("已被控制器判定下线"), 2u) << log_.All();
  EXPECT_EQ(log_.Count("握手中已下线"), 1u);
  EXPECT_EQ(log_.Count("按需建链"), 1u);
  // The member linked at once gets its handshake at its endpoint; the status document shows who is online.
  pollfd p{member, POLLIN, 0};
  // Waits at most 2 s, so that a missing handshake fails here and does not block in recv.
  ASSERT_GT(poll(&p, 1, 2000), 0) << "no handshake for the member that came back";
  std::vector<uint8_t> buf(2048);
  const ssize_t n = recv(member, buf.data(), buf.size(), 0);
  qm::ParsedPacket packet;
  ASSERT_TRUE(n > 0 && qm::ParsePacket(buf.data(), static_cast<size_t>(n), packet));
  EXPECT_EQ(packet.header.type, qm::PacketType::HandshakeInit);
  // All members with an endpoint share this one socket, so the destination in the header is what
  // tells that the handshake is meant for row 7.
  EXPECT_EQ(qm::FormatNodeAddress(packet.header.destination), "b000000007");
  // Each fallback is the opposite of the expected value, so a missing online field fails the
  // check.
  EXPECT_FALSE(Member(*net_, "b000000001").Get("online").AsBool(true));
  EXPECT_TRUE(Member(*net_, "b00000000a").Get("online").AsBool(false));
  close(member);
}

}  // namespace
}  // namespace qmtest
