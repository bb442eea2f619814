// Two nodes, each in its own host process and network namespace, driven through the exported C interface only:
// create, start, join through the test controller, status, ping, adapter switch, files over loopback and through
// the tunnel, a sender outside the network, broadcasts, leave, stop and destroy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json_value.h"
#include "tests/support/common/control_socket.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/controller_lab.h"
#include "tests/support/netns/netns_lab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNetworkId = "8056c2e21c00c0a1";
constexpr const char* kToken = "capi-token";

using qmtest::ReadText;
using qmtest::WaitFor;

// One capi-peer process: a node behind the C interface, commanded over its control socket.
class Peer {
 public:
  Peer(qmtest::NetnsLab& lab, const std::string& ns, const fs::path& dir, const std::string& tag)
      : control_(dir / (tag + ".sock")), log_(dir / (tag + ".log")), data_(dir / tag) {
    process_ = lab.Spawn(ns, QM_CAPI_PEER, {control_.string(), log_.string()}, (dir / (tag + ".out")).string());
    WaitFor(10000, [&] { return fs::exists(control_); });
  }
  // The answer line of one command; empty when the peer did not answer.
  std::string Call(const std::vector<std::string>& fields, int timeoutMs = 60000) {
    return qmtest::CallControlSocket(control_, fields, timeoutMs);
  }
  int Int(const std::vector<std::string>& fields, int timeoutMs = 60000) {
    std::string a = Call(fields, timeoutMs);
    return a.empty() ? -1000 : std::atoi(a.c_str());
  }
  qm::JsonValue Json(const std::vector<std::string>& fields) {
    qm::JsonValue v;
    qm::ParseJson(Call(fields), v);
    return v;
  }
  std::string Log() const { return ReadText(log_); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  const fs::path& data() const { return data_; }
  qmtest::NsProcess* process() { return process_.get(); }

 private:
  fs::path control_, log_, data_;
  std::shared_ptr<qmtest::NsProcess> process_;
};

class CapiTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_NETNS();
    std::string err;
    qmtest::TestNetwork net;
    net.id = kNetworkId;
    net.name = "capi";
    ASSERT_TRUE(env_.Start("10.78.0", {net}, kToken, "qm-capi-e2e", &err)) << err;
    a_ = env_.a;
    b_ = env_.b;
    url_ = env_.url;
    dir_ = env_.dir;
  }

  void TearDown() override {
    peerA_.reset();
    peerB_.reset();
    env_.Stop();
  }

  // Creates, configures, starts and joins a node through the C interface.
  void Bring(Peer& p, const std::string& name) {
    ASSERT_EQ(p.Call({"create", p.data().string()}), "1");
    ASSERT_EQ(p.Int({"set_controller", url_}), 0);
    ASSERT_EQ(p.Int({"set_token", kToken}), 0);
    ASSERT_EQ(p.Int({"start", "0"}), 0) << p.Call({"last_error"});
    ASSERT_EQ(p.Int({"start", "0"}), 0) << "a second start changes nothing";
    ASSERT_EQ(p.Int({"is_running"}), 1);
    ASSERT_EQ(p.Int({"join", kNetworkId, name}), 0) << p.Call({"last_error"});
  }

  // The network's entry of the node's status document.
  static qm::JsonValue NetworkOf(Peer& p) {
    qm::JsonValue status = p.Json({"status"});
    const qm::JsonValue& networks = status.Get("networks");
    for (size_t i = 0; i < networks.Size(); ++i)
      if (networks.At(i).GetString("id") == kNetworkId) return networks.At(i);
    return qm::JsonValue();
  }
  static qm::JsonValue MemberOf(Peer& p, const std::string& address) {
    qm::JsonValue net = NetworkOf(p);
    const qm::JsonValue& members = net.Get("members");
    for (size_t i = 0; i < members.Size(); ++i)
      if (members.At(i).GetString("address") == address) return members.At(i);
    return qm::JsonValue();
  }

  qmtest::ControllerLab env_;
  qmtest::NetnsLab& lab_ = env_.lab;
  std::string a_, b_, url_;
  fs::path dir_;
  std::unique_ptr<Peer> peerA_, peerB_;
};

TEST_F(CapiTwoNodes, JoinPingSwitchSendAndBroadcastThroughTheCInterface) {
  peerA_ = std::make_unique<Peer>(lab_, a_, dir_, "a");
  peerB_ = std::make_unique<Peer>(lab_, b_, dir_, "b");
  Peer& a = *peerA_;
  Peer& b = *peerB_;
  ASSERT_EQ(a.Call({"version"}), "1.1.86");
  ASSERT_NO_FATAL_FAILURE(Bring(a, "甲 机"));
  ASSERT_NO_FATAL_FAILURE(Bring(b, "乙机"));
  const std::string addressA = a.Call({"address"});
  const std::string addressB = b.Call({"address"});
  ASSERT_EQ(addressA.size(), 10u);
  ASSERT_EQ(a.Call({"public_key"}).size(), 144u);

  // Status: the joined network with the adapter up and the other member listed with its overlay address.
  ASSERT_TRUE(WaitFor(20000, [&] {
    return NetworkOf(a).GetBool("tun") && NetworkOf(b).GetBool("tun") &&
           !MemberOf(a, addressB).GetString("ip").empty() && !MemberOf(b, addressA).GetString("ip").empty();
  })) << a.Call({"status"}) << "\n" << a.Log();
  qm::JsonValue statusA = a.Json({"status"});
  EXPECT_TRUE(statusA.GetBool("running"));
  EXPECT_EQ(statusA.GetString("address"), addressA);
  EXPECT_EQ(statusA.GetString("displayName"), "甲 机");
  EXPECT_GT(statusA.GetInt("udpPort"), 0);
  const std::string ipA = NetworkOf(a).GetString("ip");
  const std::string ipB = NetworkOf(b).GetString("ip");
  EXPECT_EQ(MemberOf(a, addressB).GetString("name"), "乙机");

  // Ping opens the session on demand and reports its round trip.
  int rtt = -3;
  for (int i = 0; i < 5 && rtt < 0; ++i) rtt = a.Int({"ping", kNetworkId, addressB});
  EXPECT_GE(rtt, 0) << a.Log();
  EXPECT_EQ(a.Int({"ping", kNetworkId, "abc"}), -1);
  EXPECT_EQ(a.Int({"ping", "ffffffffffffffff", addressB}), -7);
  EXPECT_EQ(NetworkOf(a).GetString("id"), kNetworkId);
  qm::JsonValue diagnostics = a.Json({"diagnostics", kNetworkId});
  EXPECT_EQ(diagnostics.GetString("network"), kNetworkId);
  EXPECT_EQ(diagnostics.GetString("adapter"), "Quelmora");
  EXPECT_EQ(a.Call({"diagnostics", "ffffffffffffffff"}), "{}");

  // File servers on the default port in each namespace.
  const fs::path receiveA = dir_ / "received-a", receiveB = dir_ / "received-b";
  ASSERT_EQ(a.Int({"file_server", kNetworkId, receiveA.string(), "0", "1"}), 0) << a.Call({"last_error"});
  ASSERT_EQ(b.Int({"file_server", kNetworkId, receiveB.string(), "65536", "1"}), 0) << b.Call({"last_error"});
  qm::JsonValue share = b.Json({"share_state"});
  EXPECT_TRUE(share.GetBool("server"));
  EXPECT_EQ(share.GetInt("port"), 9740);
  EXPECT_EQ(share.GetString("networkId"), kNetworkId);

  // Files of several sizes and names through the tunnel, addressed by node address and by overlay address.
  std::mt19937 rng(7);
  struct File {
    std::string name;
    size_t size;
    std::string member;
  } files[] = {{"1.bin", 1, addressB}, {"报告 第一版.pdf", 300000, ipB}, {"big image.iso", 48u << 20, addressB}};
  for (const File& f : files) {
    std::string bytes(f.size, '\0');
    for (char& c : bytes) c = char(rng());
    { std::ofstream(dir_ / f.name, std::ios::binary) << bytes; }
    ASSERT_EQ(a.Int({"send_file", kNetworkId, f.member, (dir_ / f.name).string()}, 120000), 0)
        << f.name << ": " << a.Call({"last_error"}) << "\n" << b.Log();
    EXPECT_EQ(ReadText(receiveB / f.name), bytes) << f.name;
    EXPECT_TRUE(b.LogHas("互传：开始接收 " + f.name)) << f.name;
    EXPECT_TRUE(b.LogHas("来自 甲 机")) << b.Log();
  }
  // An empty file is refused by the receiver; a link planted under the name is neither followed nor replaced.
  { std::ofstream(dir_ / "empty.txt", std::ios::binary); }
  EXPECT_EQ(a.Int({"send_file", kNetworkId, addressB, (dir_ / "empty.txt").string()}), -2);
  EXPECT_EQ(a.Call({"last_error"}), "对端未确认收到文件");
  EXPECT_TRUE(WaitFor(5000, [&] { return b.LogHas("互传：拒绝超限文件（0 字节，上限 2GB）"); }));
  { std::ofstream(dir_ / "outside.txt") << "outside"; }
  fs::create_symlink(dir_ / "outside.txt", receiveB / "linked.txt");
  { std::ofstream(dir_ / "linked.txt") << "inside"; }
  ASSERT_EQ(a.Int({"send_file", kNetworkId, addressB, (dir_ / "linked.txt").string()}), 0) << a.Call({"last_error"});
  EXPECT_EQ(ReadText(dir_ / "outside.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(receiveB / "linked.txt"));
  EXPECT_EQ(ReadText(receiveB / "linked-1.txt"), "inside");
  { std::ofstream(dir_ / "big image.iso", std::ios::binary) << "again"; }
  ASSERT_EQ(a.Int({"send_file", kNetworkId, addressB, (dir_ / "big image.iso").string()}), 0);
  EXPECT_EQ(ReadText(receiveB / "big image-1.iso"), "again");
  share = a.Json({"share_state"});
  EXPECT_EQ(share.GetString("lastTx"), "big image.iso");
  EXPECT_EQ(share.GetString("lastTxPeer"), "乙机");
  EXPECT_EQ(b.Json({"share_state"}).GetString("lastRxPeer"), "甲 机");
  // And back, and to the node's own receiver over loopback.
  { std::ofstream(dir_ / "back.txt") << "back"; }
  ASSERT_EQ(b.Int({"send_file", kNetworkId, ipA, (dir_ / "back.txt").string()}), 0) << b.Call({"last_error"});
  EXPECT_EQ(ReadText(receiveA / "back.txt"), "back");
  ASSERT_EQ(a.Int({"send_file", kNetworkId, "127.0.0.1", (dir_ / "back.txt").string()}), 0);
  EXPECT_EQ(ReadText(receiveA / "back-1.txt"), "back");
  // Failures carry their message into the last error; -7 and -1 do not touch it.
  EXPECT_EQ(a.Int({"send_file", kNetworkId, "0000000000", (dir_ / "back.txt").string()}), -2);
  EXPECT_EQ(a.Call({"last_error"}), "没有找到该成员，请刷新成员列表");
  EXPECT_EQ(a.Int({"send_file", kNetworkId, "-", (dir_ / "back.txt").string()}), -1);
  EXPECT_EQ(a.Int({"enable_tun", "ffffffffffffffff", "0"}), -7);
  EXPECT_EQ(a.Call({"last_error"}), "没有找到该成员，请刷新成员列表");

  // Blocked ports: the adapter refuses what goes to them; the other lines of the text block nothing.
  ASSERT_EQ(a.Int({"set_permission", kNetworkId, "1", "0", "64", "80\\r\\n9740\\n\\n70000\\nword"}), 0);
  const int64_t droppedBefore = a.Json({"diagnostics", kNetworkId}).Get("dropped").AsInt64();
  EXPECT_EQ(a.Int({"send_file", kNetworkId, addressB, (dir_ / "back.txt").string()}, 30000), -2);
  EXPECT_EQ(a.Call({"last_error"}), "连接超时：对端未开虚拟网卡或未启用文件接收");
  EXPECT_GT(a.Json({"diagnostics", kNetworkId}).Get("dropped").AsInt64(), droppedBefore);
  ASSERT_EQ(a.Int({"set_permission", kNetworkId, "1", "0", "64", ""}), 0);
  EXPECT_EQ(a.Int({"send_file", kNetworkId, addressB, (dir_ / "back.txt").string()}), 0) << a.Call({"last_error"});
  EXPECT_FALSE(NetworkOf(a).GetBool("allowInternet"));
  // Tuning through the C interface: the values in force are logged.
  ASSERT_EQ(a.Int({"set_relay_options", kNetworkId, "-1", "-1", "-1", "1", "-1", "-1"}), 0);
  EXPECT_TRUE(a.LogHas("中继参数：限速 1200 kbps / 并发 4 / 直连等待 3000 ms / 代理 开(2000 kbps, 2 个)"));
  ASSERT_EQ(a.Int({"set_path_options", kNetworkId, "0", "0", "0", "0", "0"}), 0);
  EXPECT_TRUE(a.LogHas("选路参数：直连余量 40 ms / 冷却 0 ms / 打洞窗口 35 ms × 5 轮 × 40 ms"));
  ASSERT_EQ(a.Int({"set_force_relay", kNetworkId, "-"}), 0);

  // A connection on the underlay (to B's address there, not its virtual one) is refused before anything is read.
  lab_.RunIn(a_, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9740);
    inet_pton(AF_INET, "10.78.0.3", &to.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const char frame[] = "QMF1\x05\x00x.txt\x01\x00\x00\x00\x00\x00\x00\x00X";
      send(s, frame, sizeof frame - 1, MSG_NOSIGNAL);
      char buf[4];
      timeval tv{10, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      EXPECT_LE(recv(s, buf, sizeof buf, 0), 0);
    } else {
      ADD_FAILURE() << "no connection to the receiver on the underlay";
    }
    close(s);
  });
  EXPECT_TRUE(WaitFor(5000, [&] { return b.LogHas("互传：拒绝来自 10.78.0.2 发往 10.78.0.3 的连接（不是本网络的虚拟 IP）"); }));
  EXPECT_FALSE(fs::exists(receiveB / "x.txt"));

  // Broadcasts posted by one member reach the other's feed.
  EXPECT_EQ(a.Int({"broadcast", kNetworkId, "大家好"}), 0) << a.Call({"last_error"});
  EXPECT_EQ(a.Int({"broadcast", kNetworkId, ""}), -1);
  EXPECT_EQ(a.Call({"last_error"}), "广播内容不能为空");
  qm::JsonValue feed = b.Json({"broadcasts", kNetworkId, "0"});
  ASSERT_EQ(feed.Get("items").Size(), 1u) << b.Call({"broadcasts", kNetworkId, "0"});
  EXPECT_EQ(feed.Get("items").At(0).GetString("from"), addressA);
  EXPECT_EQ(feed.Get("items").At(0).GetString("name"), "甲 机");
  EXPECT_EQ(feed.Get("items").At(0).GetString("body"), "大家好");
  EXPECT_EQ(feed.Get("lastId").AsInt64(), 1);
  EXPECT_EQ(b.Call({"broadcasts", kNetworkId, "1"}), "{\"items\":[],\"lastId\":1}");
  EXPECT_EQ(b.Call({"broadcasts", "-", "0"}), "{\"items\":[]}");

  // The adapter switch: off and on again.
  ASSERT_EQ(a.Int({"enable_tun", kNetworkId, "0"}), 0) << a.Call({"last_error"});
  EXPECT_FALSE(NetworkOf(a).GetBool("tun"));
  ASSERT_EQ(a.Int({"enable_tun", kNetworkId, "1"}), 0) << a.Call({"last_error"});
  EXPECT_TRUE(NetworkOf(a).GetBool("tun"));

  // Leave, stop, destroy.
  EXPECT_EQ(b.Int({"file_server", kNetworkId, "-", "0", "0"}), 0);
  EXPECT_FALSE(b.Json({"share_state"}).GetBool("server"));
  EXPECT_EQ(b.Int({"leave", kNetworkId}), 0);
  EXPECT_EQ(b.Int({"leave", kNetworkId}), -7);
  EXPECT_EQ(b.Json({"status"}).Get("networks").Size(), 0u);
  b.Call({"stop"});
  EXPECT_EQ(b.Int({"is_running"}), 0);
  EXPECT_FALSE(b.Json({"status"}).GetBool("running"));
  EXPECT_EQ(b.Call({"destroy"}), "0");
  EXPECT_EQ(b.Call({"status"}), "{}");
  EXPECT_EQ(b.Call({"address"}), "");
  // The file server of a node destroyed while it still serves stops with it.
  EXPECT_EQ(a.Call({"destroy"}), "0");
  EXPECT_TRUE(a.LogHas("引擎已停止"));
  EXPECT_EQ(a.Call({"exit"}), "0");
  EXPECT_EQ(b.Call({"exit"}), "0");
  EXPECT_EQ(a.process()->Wait(10000), 0);
  EXPECT_EQ(b.process()->Wait(10000), 0);

  // A host that ends while its file server still runs ends normally (no abort on the way out).
  Peer c(lab_, a_, dir_, "c");
  ASSERT_EQ(c.Call({"create", (dir_ / "c").string()}), "1");
  ASSERT_EQ(c.Int({"file_server", kNetworkId, (dir_ / "received-c").string(), "0", "1"}), 0);
  EXPECT_EQ(c.Call({"exit"}), "0");
  EXPECT_EQ(c.process()->Wait(10000), 0);
}

}  // namespace
