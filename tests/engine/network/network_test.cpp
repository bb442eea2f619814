// The network object's settings: defaults, re-joins, the four tuning setters, the strict readers of controller
// values, and the status and diagnostics documents against golden texts.
#include "engine/network/network.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Guards g_log, because log lines can come from the threads of a node or network while a test
// reads them.
std::mutex g_logMutex;
// Lives at file scope because the sink is a plain function that is given no context here. It is
// not cleared between tests, so they look at the last line or compare sizes and never expect it to
// start out empty.
std::vector<std::string> g_log;

void Capture(uint32_t, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(text);
}

std::string LastLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  // back() on an empty vector is undefined, so an empty text stands for nothing logged.
  return g_log.empty() ? std::string() : g_log.back();
}

// Gives each test a node with a directory of its own, initialised but not started. The networks
// are locals of the tests and hold a pointer to node_, so they are gone before the fixture
// destroys it.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qm-network-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string error;
    ASSERT_TRUE(node_.Init(dir_, error)) << error;
    // Installed after Init, so lines logged while the node is set up do not reach g_log.
    SetLogSink(&Capture, nullptr);
  }
  void TearDown() override {
    // The sink is taken away first, so nothing logged from here on still calls into Capture.
    SetLogSink(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }
  NetworkConfig Config() {
    NetworkConfig c;
    c.id = "0123456789abcdef";
    c.name = "lab";
    return c;
  }
  std::string dir_;
  Node node_;
};

TEST_F(NetworkTest, NewNetworkReportsIdleThenConnecting) {
  Network net(&node_, Config());
  EXPECT_EQ(net.StatusJson().GetString("status"), "idle");
  EXPECT_EQ(net.relayHighWater, 80);
  EXPECT_EQ(net.StatusJson().Get("members").Size(), 0u);
  EXPECT_TRUE(net.Start());
  EXPECT_EQ(LastLog(), "网络 lab (0123456789abcdef) 启动");
  EXPECT_EQ(net.StatusJson().GetString("status"), "connecting");
  // The size is compared because LastLog() could not tell a repeated start line from the first
  // one.
  const size_t lines = g_log.size();
  EXPECT_TRUE(net.Start());
  EXPECT_EQ(g_log.size(), lines) << "a second start logs nothing";
  net.Stop();
  EXPECT_EQ(net.StatusJson().GetString("status"), "stopped");
}

TEST_F(NetworkTest, RelayOptionsTakeOnlyValuesInRange) {
  Network net(&node_, Config());
  // A number out of range leaves the setting as it was, here the default, while the other
  // arguments still take effect: the switch turns the proxy off although every number beside it is
  // refused.
  net.SetRelayOptions(-1, -1, 0, false, 0, -1);
  EXPECT_EQ(LastLog(), "中继参数：限速 1200 kbps / 并发 4 / 直连等待 3000 ms / 代理 关(2000 kbps, 2 个)");
  // Zero is a value of its own for the rate, the slots and the proxy peers, whereas the call above
  // shows it refused for the direct wait and the proxy rate.
  net.SetRelayOptions(0, 0, 500, true, 64, 0);
  EXPECT_EQ(LastLog(), "中继参数：限速 0 kbps / 并发 0 / 直连等待 500 ms / 代理 开(64 kbps, 0 个)");
  EXPECT_EQ(net.proxyPeerLimit, 0);
}

TEST_F(NetworkTest, PathOptionsTakeOnlyValuesInRangeAndReturnToDefaultsOnARejoin) {
  Network net(&node_, Config());
  net.SetPathOptions(0, -1, 0, 0, 0);
  EXPECT_EQ(LastLog(), "选路参数：直连余量 40 ms / 冷却 1200000 ms / 打洞窗口 35 ms × 5 轮 × 40 ms");
  // These values and those of the next two calls differ from the defaults, so the checks after the
  // re-join can tell a reset setting from a kept one.
  net.SetPathOptions(1, 0, 10, 2, 300);
  net.SetRelayOptions(900, 3, 2000, false, 500, 1);
  net.SetForceRelay("aaaaaaaaaa\nbbbbbbbbbb");
  NetworkConfig fresh = Config();
  fresh.name = "renamed";
  fresh.subnet = "10.9.0.0/16";
  // A re-join takes name and subnet from the new config and puts the path options back to their
  // defaults. The relay options and the force-relay list stay as they were set, although the new
  // config does not carry them.
  net.UpdateConfig(fresh);
  EXPECT_EQ(net.config.name, "renamed");
  EXPECT_EQ(net.config.subnet, "10.9.0.0/16");
  EXPECT_EQ(net.config.directMarginMs, 40);
  EXPECT_EQ(net.config.relayCooldownMs, 1200000);
  EXPECT_EQ(net.config.punchWindowMs, 35);
  EXPECT_EQ(net.config.punchRounds, 5);
  EXPECT_EQ(net.config.punchIntervalMs, 40);
  EXPECT_EQ(net.config.relayRateKbps, 900);
  EXPECT_EQ(net.config.relaySlots, 3);
  EXPECT_EQ(net.config.directWaitMs, 2000);
  EXPECT_FALSE(net.config.proxyEnabled);
  EXPECT_EQ(net.config.proxyRateKbps, 500);
  EXPECT_EQ(net.config.proxyPeers, 1);
  EXPECT_EQ(net.config.forceRelay, (std::vector<std::string>{"aaaaaaaaaa", "bbbbbbbbbb"}));
}

TEST_F(NetworkTest, ForceRelayKeepsLinesAsTheyStandAndResetsListedSessions) {
  Network net(&node_, Config());
  NodeAddress a;
  ASSERT_TRUE(ParseNodeAddress("aaaaaaaaaa", a));
  {
    // The lock ends with this block and is free again before the setter runs.
    std::lock_guard<std::mutex> lock(net.mutex);
    PeerSession& s = net.GetOrCreateSession(a);
    // Fills each field that a reset has to clear, so that the checks at the end cannot pass on
    // defaults.
    s.state = 2;
    s.relayed = true;
    s.agent.bytes[0] = 9;
    s.candidates.push_back(Endpoint::FromIpv4(0x7F000001, 9000));
  }
  net.SetForceRelay("aaaaaaaaaa\r\n\n");
  // Lines are split at the line feed alone and empty ones are dropped. The carriage return stays
  // as an eleventh character, so the entry matches no address and the session is left alone.
  EXPECT_EQ(net.config.forceRelay, (std::vector<std::string>{"aaaaaaaaaa\r"}));
  EXPECT_EQ(net.FindSession(a)->state, 2) << "11 characters name no member";
  net.SetForceRelay("");
  EXPECT_TRUE(net.config.forceRelay.empty());
  // A line that is no address does not keep the next one from taking effect: member a is listed
  // now, and its session falls back to idle without candidates, relay or agent.
  net.SetForceRelay("zz\naaaaaaaaaa");
  PeerSession* s = net.FindSession(a);
  EXPECT_EQ(s->state, 0);
  EXPECT_TRUE(s->candidates.empty());
  EXPECT_FALSE(s->relayed);
  EXPECT_EQ(s->agent, NodeAddress());
  EXPECT_TRUE(net.IsForceRelay(a));
}

TEST_F(NetworkTest, PermissionPortLinesAreReadLikeAtoi) {
  Network net(&node_, Config());
  // Leading blanks are skipped and reading stops at the first character that is no digit, so " 80"
  // gives 80 and "443x" gives 443. The values 0, 65536 and -5 are outside the port range, and the
  // overlong number blocks nothing.
  net.SetPermission(false, true, 9, "0\n65536\n-5\n 80\n443x\n99999999999999999999\n");
  int set = 0;
  // Scanning all ports catches values that were cut to 16 bits instead of refused: -5 would show
  // up as 65531, and 65536 as 0.
  for (uint32_t p = 0; p < 65536; ++p) set += net.IsPortBlocked(static_cast<uint16_t>(p)) ? 1 : 0;
  EXPECT_EQ(set, 2);
  EXPECT_TRUE(net.IsPortBlocked(80));
  EXPECT_TRUE(net.IsPortBlocked(443));
  EXPECT_FALSE(net.config.allowLan);
  EXPECT_TRUE(net.config.allowInternet);
  EXPECT_EQ(net.config.maxPeers, 9);
}

TEST(NetworkConfigTest, StrictReadersRefuseTrailingTextAndReformat) {
  struct Case {
    const char* text;
    const char* ip;
    const char* cidr;
  };
  const Case cases[] = {
      {"10.147.20.1", "10.147.20.1", ""},
      {"010.001.2.3", "10.1.2.3", ""},
      {"1.2.3.4x", "", ""},
      {"1.2.3.4 ", "", ""},
      {" 1.2.3.4", "", ""},
      {"256.1.1.1", "", ""},
      {"1.2.3", "", ""},
      {"+1.2.3.4", "", ""},
      {"1.2.3.4/24", "", "1.2.3.4/24"},
      {"10.0.0.0/0", "", "10.0.0.0/0"},
      {"10.0.0.0/32", "", "10.0.0.0/32"},
      {"10.0.0.0/33", "", ""},
      {"10.0.0.0/-1", "", ""},
      {"10.0.0.0/24; rm -rf /", "", ""},
      {"10.0.0.0/", "", ""},
      {"10.0.0.0/0024", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalIpv4(c.text), c.ip) << c.text;
    EXPECT_EQ(CanonicalCidr(c.text), c.cidr) << c.text;
  }
  EXPECT_TRUE(IsValidNetworkId("0123456789abcdef"));
  EXPECT_FALSE(IsValidNetworkId("0123456789abcde"));
  EXPECT_FALSE(IsValidNetworkId("0123456789abcdeg"));
  // Has the right length of 16, so it is the characters that rule it out; an id that passes cannot
  // contain a path separator.
  EXPECT_FALSE(IsValidNetworkId("../0123456789abc"));
}

TEST_F(NetworkTest, StatusAndDiagnosticsDocumentsMatchGoldenTexts) {
  NetworkConfig c = Config();
  c.ip = "10.147.20.2";
  Network net(&node_, c);
  net.Start();
  {
    std::lock_guard<std::mutex> lock(net.mutex);
    RelayServer r1;
    r1.host = "192.0.2.1";
    r1.port = 7000;
    r1.capacity = 100;
    r1.loadPct = 95;
    r1.loadSessions = 9;
    r1.enabled = true;
    RelayServer r2 = r1;
    r2.host = "192.0.2.2";
    r2.loadPct = 10;
    // With a high-water mark of 80, the first server at 95 percent is passed over and the second
    // at 10 is taken. The status text shows this as inUse on the second pool.
    net.ChooseRelay({r1, r2}, 80);
    NodeAddress a, b, hidden;
    ParseNodeAddress("aaaaaaaaaa", a);
    ParseNodeAddress("bbbbbbbbbb", b);
    ParseNodeAddress("cccccccccc", hidden);
    PeerSession& sa = net.GetOrCreateSession(a);
    sa.listed = true;
    sa.ip = "10.147.20.3";
    sa.name = "desk";
    sa.platform = "linux";
    sa.online = true;
    sa.state = 2;
    sa.rttMs = 12;
    sa.txBytes = 100;
    sa.rxBytes = 200;
    sa.candidates.push_back(Endpoint::FromIpv4(0xC0000205, 19972));
    // The confirmed endpoint is what makes this member direct and verified in the text; the
    // candidate alone would only fill the candidate field.
    sa.confirmedEndpoint = sa.candidates[0];
    sa.confirmedEndpointValid = true;
    PeerSession& sb = net.GetOrCreateSession(b);
    sb.listed = true;
    sb.state = 2;
    sb.relayed = true;
    // Names member a as the agent, which is reported as relayVia. The agent field of the text is
    // something else: it tells whether the member itself can act as a proxy.
    sb.agent = a;
    sb.peerProxyCapable = true;
    sb.relayRttMs = 40;
    sb.throttledCount = 3;
    net.GetOrCreateSession(hidden);  // not listed: counted as a peer, not reported as a member
    net.rxBytes = 5;
    net.txBytes = 6;
    net.rxPackets = 7;
    net.txPackets = 8;
  }
  // Keys come out in alphabetical order and members by address, which makes a comparison of whole
  // texts possible. A round trip that was never measured is reported as -1.
  const std::string members =
      "[{\"address\":\"aaaaaaaaaa\",\"agent\":false,\"candidate\":\"192.0.2.5:19972\",\"connected\":true,"
      "\"direct\":true,\"endpoint\":\"192.0.2.5:19972\",\"ip\":\"10.147.20.3\",\"name\":\"desk\",\"online\":true,"
      "\"platform\":\"linux\",\"presence\":true,\"relay\":false,\"relayRtt\":-1,\"relayVia\":\"\",\"rtt\":12,"
      "\"rxBytes\":200,\"state\":2,\"throttled\":0,\"txBytes\":100,\"verified\":true},"
      "{\"address\":\"bbbbbbbbbb\",\"agent\":true,\"candidate\":\"\",\"connected\":true,\"direct\":false,"
      "\"endpoint\":\"\",\"ip\":\"\",\"name\":\"\",\"online\":false,\"platform\":\"\",\"presence\":false,"
      "\"relay\":true,\"relayRtt\":40,\"relayVia\":\"aaaaaaaaaa\",\"rtt\":-1,\"rxBytes\":0,\"state\":2,"
      "\"throttled\":3,\"txBytes\":0,\"verified\":false}]";
  EXPECT_EQ(net.StatusJson().Dump(),
            "{\"allowInternet\":false,\"allowLan\":true,\"controller\":\"\",\"id\":\"0123456789abcdef\",\"index\":1,"
            "\"ip\":\"10.147.20.2\",\"maxPeers\":64,\"members\":" +
                members +
                ",\"name\":\"lab\",\"relayHighWater\":80,\"relayHost\":\"192.0.2.2\",\"relayPools\":["
                "{\"capacity\":100,\"host\":\"192.0.2.1\",\"inUse\":false,\"loadPct\":95,\"port\":7000,\"sessions\":9},"
                "{\"capacity\":100,\"host\":\"192.0.2.2\",\"inUse\":true,\"loadPct\":10,\"port\":7000,\"sessions\":9}"
                "],\"relayPort\":7000,\"rxBytes\":5,\"status\":\"connecting\",\"subnet\":\"10.147.20.0/24\","
                "\"tun\":false,\"txBytes\":6}");
  // Three peers but two members, because the unlisted session is counted here; relayInUse is 1 for
  // the single relayed session.
  EXPECT_EQ(net.DiagnosticsJson().Dump(),
            "{\"adapter\":\"Quelmora\",\"dropped\":0,\"lastError\":\"\",\"network\":\"0123456789abcdef\",\"peers\":3,"
            "\"relay\":\"192.0.2.2:7000\",\"relayAgent\":true,\"relayAgentKbps\":2000,\"relayAgentPeers\":2,"
            "\"relayForwarded\":0,\"relayInUse\":1,\"relayRateKbps\":1200,\"relayRefused\":0,\"relayServing\":0,"
            "\"relaySlots\":4,\"rxBytes\":5,\"rxPackets\":7,\"tun\":false,\"txBytes\":6,\"txPackets\":8}");
}

TEST_F(NetworkTest, NodeDocumentWithoutNetworks) {
  node_.SetControllerUrl("http://127.0.0.1:1");
  // Address and public key belong to the node created for this test, so they are taken from its
  // identity. The node was initialised but never started, hence running is false and the port 0.
  EXPECT_EQ(node_.StatusJson().Dump(),
            "{\"address\":\"" + node_.identity.addressText +
                "\",\"controller\":\"http://127.0.0.1:1\",\"displayName\":\"Linux 节点\",\"ipv6\":false,"
                "\"networks\":[],\"publicEndpoint\":\"\",\"publicKey\":\"" +
                HexEncode(node_.identity.publicKey) + "\",\"running\":false,\"udpPort\":0}");
}

}  // namespace
}  // namespace qm
