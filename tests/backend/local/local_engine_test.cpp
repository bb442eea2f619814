// Local engine mode end to end: two console stand-ins, each a ServiceBackend with its in-process engine on UDP
// 19972 in a network namespace of its own, joined through the test controller. Status, joins, pings, broadcasts,
// file sending and the adapter switch, several of them at once from worker threads; the file receiver moving to
// the network of the next join; the stop; and a start that finds the port taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/service_backend.h"
#include "engine/json/json_value.h"
#include "quelmora.h"
#include "tests/support/common/control_socket.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/controller_lab.h"
#include "tests/support/netns/netns_lab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNet1 = "5a1c00e2b4d6f801";
constexpr const char* kNet2 = "5a1c00e2b4d6f802";
constexpr const char* kToken = "local-token";

using qmtest::ReadText;
using qmtest::WaitFor;

// One backend-peer process, commanded over its control socket; every call is a connection of its own, so calls
// from several test threads run at once inside the peer.
class Console {
 public:
  // `appdata` empty: an application-data folder made beforehand; otherwise that folder, made by nobody.
  Console(qmtest::NetnsLab& lab, const std::string& ns, const fs::path& dir, const std::string& tag,
          const std::string& controllerUrl, const fs::path& appdata = {})
      : control_(dir / (tag + ".sock")), log_(dir / (tag + ".log")), root_(dir / tag) {
    if (appdata.empty()) fs::create_directories(root_ / "appdata");
    fs::create_directories(root_);
    std::vector<std::string> env = {
        "QUELMORA_APPDATA=" + (appdata.empty() ? root_ / "appdata" : appdata).string(),
        "QUELMORA_LOCALAPPDATA=" + (root_ / "local").string(),
        "QUELMORA_PROGRAMDATA=" + (root_ / "programdata").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "QUELMORA_SERVICE_SOCKET=" + (root_ / "no-service.sock").string(),
        "QUELMORA_CONTROLLER_URL=" + controllerUrl,
    };
    process_ = lab.Spawn(ns, QM_BACKEND_PEER, {control_.string(), log_.string()}, (dir / (tag + ".out")).string(),
                         env);
    WaitFor(10000, [&] { return fs::exists(control_); });
  }
  std::string Call(const std::vector<std::string>& fields, int timeoutMs = 60000) {
    return qmtest::CallControlSocket(control_, fields, timeoutMs);
  }
  int Int(const std::vector<std::string>& fields) {
    std::string a = Call(fields);
    return a.empty() ? -1000 : std::atoi(a.c_str());
  }
  qm::JsonValue Status() {
    qm::JsonValue v;
    qm::ParseJson(Call({"status"}), v);
    return v;
  }
  qm::JsonValue Network(const std::string& id) {
    qm::JsonValue status = Status();
    const qm::JsonValue& networks = status.Get("networks");
    for (size_t i = 0; i < networks.Size(); ++i)
      if (networks.At(i).GetString("id") == id) return networks.At(i);
    return qm::JsonValue();
  }
  bool SeesMember(const std::string& id, const std::string& address) {
    const qm::JsonValue net = Network(id);
    const qm::JsonValue& members = net.Get("members");
    for (size_t i = 0; i < members.Size(); ++i)
      if (members.At(i).GetString("address") == address && !members.At(i).GetString("ip").empty()) return true;
    return false;
  }
  std::string Log() const { return ReadText(log_); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  fs::path ReceiveDir() const { return root_ / "programdata" / "Quelmora" / "received"; }
  const fs::path& root() const { return root_; }
  qmtest::NsProcess* process() { return process_.get(); }

 private:
  fs::path control_, log_, root_;
  std::shared_ptr<qmtest::NsProcess> process_;
};

class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_NETNS();
    std::string err;
    std::vector<qmtest::TestNetwork> networks;
    for (const char* id : {kNet1, kNet2}) {
      qmtest::TestNetwork net;
      net.id = id;
      net.name = id;
      net.subnet = id == std::string(kNet1) ? "10.147.31.0/24" : "10.147.32.0/24";
      net.index = id == std::string(kNet1) ? 1 : 2;
      networks.push_back(net);
    }
    ASSERT_TRUE(env_.Start("10.79.0", networks, kToken, "qm-local-e2e", &err)) << err;
    a_ = env_.a;
    b_ = env_.b;
    url_ = env_.url;
    dir_ = env_.dir;
  }

  void TearDown() override {
    a_console_.reset();
    b_console_.reset();
    env_.Stop();
  }

  qmtest::ControllerLab env_;
  qmtest::NetnsLab& lab_ = env_.lab;
  std::string a_, b_, url_;
  fs::path dir_;
  std::unique_ptr<Console> a_console_, b_console_;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST_F(LocalEngineTest, TwoConsolesJoinPingBroadcastSendAndSwitchWithWorkersAtOnce) {
  a_console_ = std::make_unique<Console>(lab_, a_, dir_, "a", url_);
  b_console_ = std::make_unique<Console>(lab_, b_, dir_, "b", url_);
  Console& a = *a_console_;
  Console& b = *b_console_;

  // No service answers, so both settle on the in-process engine on UDP 19972.
  ASSERT_EQ(a.Call({"select"}), "1") << a.Call({"last_error"}) << a.Log();
  ASSERT_EQ(b.Call({"select"}), "1") << b.Call({"last_error"}) << b.Log();
  EXPECT_EQ(a.Call({"mode"}), "1");
  const std::string addressA = a.Call({"address"});
  const std::string addressB = b.Call({"address"});
  ASSERT_EQ(addressA.size(), 10u);
  ASSERT_EQ(addressB.size(), 10u);
  qm::JsonValue status = a.Status();
  EXPECT_TRUE(status.GetBool("running"));
  EXPECT_EQ(status.GetString("address"), addressA);
  EXPECT_EQ(status.GetInt("udpPort"), 19972);
  EXPECT_EQ(status.Get("networks").Size(), 0u);
  EXPECT_TRUE(fs::exists(a.root() / "appdata" / "Quelmora" / "identity.json"));

  // Commands that only the background service offers keep their texts.
  EXPECT_EQ(a.Call({"rename", "x"}), "0\t仅后台服务模式支持修改计算机名称");
  EXPECT_EQ(a.Call({"logs"}), "");

  // A join without the token is refused by the controller; its message becomes the last error, and no receiver
  // starts. Neither does one for an empty network id, whatever the join gave.
  EXPECT_EQ(a.Int({"join", kNet1, "甲机"}), -3);
  const std::string refused = a.Call({"last_error"});
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(a.Int({"join", "", "甲机"}), 0);
  a.Call({"receiver", ""});
  EXPECT_FALSE(fs::exists(a.ReceiveDir()));
  const std::string lastError = a.Call({"last_error"});

  // The two joins run at once, on two workers of each console.
  a.Call({"token", kToken});
  b.Call({"token", kToken});
  {
    std::atomic<int> joinA{-1000}, joinB{-1000};
    std::thread ta([&] { joinA = a.Int({"join", kNet1, "甲机"}); });
    std::thread tb([&] { joinB = b.Int({"join", kNet1, "乙机"}); });
    ta.join();
    tb.join();
    ASSERT_EQ(joinA.load(), 0) << a.Call({"last_error"}) << a.Log();
    ASSERT_EQ(joinB.load(), 0) << b.Call({"last_error"}) << b.Log();
  }
  ASSERT_TRUE(WaitFor(20000, [&] {
    return a.Network(kNet1).GetBool("tun") && b.Network(kNet1).GetBool("tun") && a.SeesMember(kNet1, addressB) &&
           b.SeesMember(kNet1, addressA);
  })) << a.Call({"status"}) << "\n" << a.Log();
  EXPECT_EQ(a.Status().GetString("displayName"), "甲机");
  // The receive directory's file receiver started with the join, in the machine folder.
  EXPECT_TRUE(fs::is_directory(b.ReceiveDir()));
  EXPECT_EQ(fs::status(b.ReceiveDir()).permissions() & fs::perms::others_all, fs::perms::none);

  // Ping codes pass through unchanged and never touch the last error.
  int rtt = -3;
  for (int i = 0; i < 5 && rtt < 0; ++i) rtt = a.Int({"ping", kNet1, addressB});
  EXPECT_GE(rtt, 0) << a.Log();
  EXPECT_EQ(a.Int({"ping", kNet1, "abc"}), -1);
  EXPECT_EQ(a.Int({"ping", "ffffffffffffffff", addressB}), -7);
  EXPECT_EQ(a.Call({"last_error"}), lastError);

  // Several workers at once on one console: file sends (one succeeding, one to an unknown member), broadcasts,
  // a join refused for its network id, pings, and the status refresh, each with its own result and message.
  const std::string payload = RandomBytes(2 << 20, 11);
  for (int round = 0; round < 3; ++round) {
    const std::string name = "报告 " + std::to_string(round) + ".bin";
    { std::ofstream(dir_ / name, std::ios::binary) << payload; }
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) {
        ++failures;
        ADD_FAILURE() << what;
      }
    };
    workers.emplace_back([&, name] {
      std::string r = a.Call({"sendfile", kNet1, addressB, (dir_ / name).string()}, 120000);
      check(r == "1", "send: " + r);
    });
    workers.emplace_back([&] {
      std::string r = a.Call({"sendfile", kNet1, "0000000000", (dir_ / "none").string()});
      check(r == "0\t没有找到该成员，请刷新成员列表", "unknown member: " + r);
    });
    workers.emplace_back([&, round] {
      int r = a.Int({"broadcast", kNet1, "第 " + std::to_string(round) + " 轮"});
      check(r == 0, "broadcast: " + std::to_string(r));
    });
    workers.emplace_back([&] {
      std::string r = a.Call({"join", "not-an-id", "甲机"});
      check(r == "-3", "bad join: " + r);
    });
    for (int i = 0; i < 3; ++i) {
      workers.emplace_back([&] {
        for (int k = 0; k < 10; ++k) {
          qm::JsonValue s = a.Status();
          check(s.GetBool("running") && s.Get("networks").Size() == 1, "status");
        }
      });
    }
    workers.emplace_back([&] {
      int r = a.Int({"ping", kNet1, addressB});
      check(r >= 0, "ping: " + std::to_string(r));
    });
    for (std::thread& t : workers) t.join();
    ASSERT_EQ(failures.load(), 0) << a.Log();
    EXPECT_EQ(ReadText(b.ReceiveDir() / name), payload) << name;
  }
  EXPECT_TRUE(b.LogHas("互传：开始接收 报告 0.bin")) << b.Log();

  // The broadcasts reached the other member's feed, in order.
  qm::JsonValue feed;
  ASSERT_TRUE(qm::ParseJson(b.Call({"feed", kNet1, "0"}), feed));
  ASSERT_EQ(feed.Get("items").Size(), 3u) << b.Call({"feed", kNet1, "0"});
  EXPECT_EQ(feed.Get("items").At(0).GetString("body"), "第 0 轮");
  EXPECT_EQ(feed.Get("items").At(2).GetString("from"), addressA);
  EXPECT_EQ(b.Call({"feed", "-", "0"}), R"({"items":[]})");
  EXPECT_EQ(a.Int({"broadcast", kNet1, ""}), -1);
  EXPECT_EQ(a.Call({"last_error"}), "广播内容不能为空");

  // The adapter switch, off and on again; an unknown network is refused.
  ASSERT_EQ(a.Int({"tun", kNet1, "0"}), 0) << a.Call({"last_error"});
  EXPECT_FALSE(a.Network(kNet1).GetBool("tun"));
  ASSERT_EQ(a.Int({"tun", kNet1, "1"}), 0) << a.Call({"last_error"});
  EXPECT_TRUE(WaitFor(10000, [&] { return a.Network(kNet1).GetBool("tun"); }));
  EXPECT_EQ(a.Int({"tun", "ffffffffffffffff", "1"}), -7);

  // A join of a second network moves A's receiver there: B, a member of the first network only, is refused.
  ASSERT_EQ(a.Int({"join", kNet2, "甲机"}), 0) << a.Call({"last_error"});
  { std::ofstream(dir_ / "back.txt") << "back"; }
  std::string r = b.Call({"sendfile", kNet1, addressA, (dir_ / "back.txt").string()}, 60000);
  EXPECT_EQ(r.substr(0, 2), "0\t") << r;
  EXPECT_TRUE(WaitFor(10000, [&] { return a.LogHas("互传：拒绝来自"); })) << a.Log();
  EXPECT_FALSE(fs::exists(a.ReceiveDir() / "back.txt"));

  // The stop: the engine goes, the mode is none, and the commands give their defaults.
  EXPECT_EQ(a.Call({"stop"}), "0");
  EXPECT_EQ(a.Call({"mode"}), "0");
  EXPECT_EQ(a.Call({"status"}), R"({"networks":[]})");
  EXPECT_EQ(a.Call({"sendfile", kNet1, addressB, (dir_ / "back.txt").string()}), "0\t后端未连接");
  EXPECT_TRUE(WaitFor(5000, [&] { return a.LogHas("引擎已停止"); }));
  EXPECT_EQ(a.Call({"exit"}), "0");
  EXPECT_EQ(a.process()->Wait(10000), 0);
  EXPECT_EQ(b.Call({"exit"}), "0");
  EXPECT_EQ(b.process()->Wait(15000), 0) << "the backend's destructor stops its engine";
  EXPECT_TRUE(b.LogHas("引擎已停止"));
}

// Quitting the console while its engine sends a large file: the stop does not wait for the file, the send ends as
// an interruption, and the receiver keeps nothing of it (never a cut file under the real name).
TEST_F(LocalEngineTest, StoppingDuringASendCutsItAndTheReceiverKeepsNothing) {
  a_console_ = std::make_unique<Console>(lab_, a_, dir_, "a", url_);
  b_console_ = std::make_unique<Console>(lab_, b_, dir_, "b", url_);
  Console& a = *a_console_;
  Console& b = *b_console_;
  ASSERT_EQ(a.Call({"select"}), "1") << a.Call({"last_error"}) << a.Log();
  ASSERT_EQ(b.Call({"select"}), "1") << b.Call({"last_error"}) << b.Log();
  const std::string addressA = a.Call({"address"});
  const std::string addressB = b.Call({"address"});
  a.Call({"token", kToken});
  b.Call({"token", kToken});
  ASSERT_EQ(a.Int({"join", kNet1, "甲机"}), 0) << a.Call({"last_error"}) << a.Log();
  ASSERT_EQ(b.Int({"join", kNet1, "乙机"}), 0) << b.Call({"last_error"}) << b.Log();
  ASSERT_TRUE(WaitFor(20000, [&] {
    return a.Network(kNet1).GetBool("tun") && b.Network(kNet1).GetBool("tun") && a.SeesMember(kNet1, addressB) &&
           b.SeesMember(kNet1, addressA);
  })) << a.Call({"status"}) << "\n" << a.Log();

  // The largest file a send takes (2 GiB), sparse on this side.
  const fs::path big = dir_ / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 2147483648ull);
  std::string sent;
  std::thread sender([&] { sent = a.Call({"sendfile", kNet1, addressB, big.string()}, 300000); });
  const bool receiving = WaitFor(30000, [&] { return b.LogHas("互传：开始接收 big.bin"); });
  const auto started = std::chrono::steady_clock::now();
  const std::string stopped = a.Call({"stop"}, 300000);
  const auto took = std::chrono::steady_clock::now() - started;
  sender.join();
  ASSERT_TRUE(receiving) << b.Log();
  EXPECT_EQ(stopped, "0");
  EXPECT_LT(took, std::chrono::seconds(3)) << "the stop waited for the file";
  EXPECT_EQ(sent.rfind("0\t传输中断，已发送 ", 0), 0u) << sent;
  // The reset usually gets through before the engine goes; otherwise the receiver's idle limit ends it.
  EXPECT_TRUE(WaitFor(40000, [&] { return b.LogHas("互传：big.bin 传输中断（"); })) << b.Log();
  EXPECT_FALSE(fs::exists(b.ReceiveDir() / "big.bin"));
  EXPECT_FALSE(b.LogHas("互传：已保存"));
  EXPECT_EQ(a.Call({"mode"}), "0");
  EXPECT_EQ(a.Call({"exit"}), "0");
  EXPECT_EQ(a.process()->Wait(10000), 0);
  EXPECT_EQ(b.Call({"exit"}), "0");
  EXPECT_EQ(b.process()->Wait(15000), 0);
}

// A first start on a fresh account: neither ~/.config nor the levels above it exist. The engine starts, and every
// level made on the way is the user's alone.
TEST_F(LocalEngineTest, AFreshAccountMakesEveryLevelOfTheEngineFolder) {
  const fs::path home = dir_ / "fresh" / "home";
  a_console_ = std::make_unique<Console>(lab_, a_, dir_, "a", url_, home / ".config");
  Console& a = *a_console_;
  ASSERT_EQ(a.Call({"select"}), "1") << a.Call({"last_error"}) << a.Log();
  EXPECT_EQ(a.Call({"mode"}), "1");
  EXPECT_TRUE(fs::exists(home / ".config" / "Quelmora" / "identity.json"));
  for (const fs::path& level : {dir_ / "fresh", home, home / ".config", home / ".config" / "Quelmora"}) {
    struct stat st {};
    ASSERT_EQ(lstat(level.c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  EXPECT_EQ(a.Call({"exit"}), "0");
  EXPECT_EQ(a.process()->Wait(10000), 0);
}

// UDP 19972 already bound in the console's namespace: no node, the engine's bind message, and no backend.
TEST_F(LocalEngineTest, PortTakenLeavesNoEngine) {
  int blocker = -1;
  lab_.RunIn(a_, [&] {
    blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(19972);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  });
  a_console_ = std::make_unique<Console>(lab_, a_, dir_, "a", url_);
  EXPECT_EQ(a_console_->Call({"select"}), "0");
  EXPECT_EQ(a_console_->Call({"mode"}), "0");
  EXPECT_EQ(a_console_->Call({"last_error"}), "UDP 端口绑定失败");
  EXPECT_EQ(a_console_->Call({"address"}).size(), 10u) << "the address of the node that was made is kept";
  EXPECT_EQ(a_console_->Call({"sendfile", kNet1, "0000000000", "/x"}), "0\t后端未连接");
  close(blocker);
}

}  // namespace

// The receive directory: the machine folder when it can be made, else the per-user state folder.
TEST(LocalReceiveDirTest, MachineFolderOrTheStateFolder) {
  std::string pattern = (fs::temp_directory_path() / "qm-receive-dir-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("QUELMORA_PROGRAMDATA", (dir / "machine").c_str(), 1);
  EXPECT_EQ(LocalReceiveDir(), (dir / "machine" / "Quelmora" / "received").string());
  EXPECT_TRUE(fs::is_directory(dir / "machine" / "Quelmora"));
  { std::ofstream(dir / "file") << "x"; }
  setenv("QUELMORA_PROGRAMDATA", (dir / "file").c_str(), 1);
  EXPECT_EQ(LocalReceiveDir(), (dir / "state" / "Quelmora" / "received").string());
  unsetenv("QUELMORA_PROGRAMDATA");
  unsetenv("XDG_STATE_HOME");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A thread reading the last error right after its own failed call gets that call's message, whatever another
// thread's call failed with in between; a thread without failures of its own reads the handle's last message.
TEST(NodeLastErrorTest, EachThreadReadsItsOwnFailure) {
  std::string pattern = (fs::temp_directory_path() / "qm-last-error-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  NodeHandle* node = qm_node_create(pattern.c_str());
  ASSERT_NE(node, nullptr);
  std::string first;
  std::thread([&] {
    ASSERT_NE(qm_node_join(node, "not-an-id", "n"), 0);
    std::thread([&] { EXPECT_NE(qm_node_broadcast(node, kNet1, ""), 0); }).join();
    first = qm_node_last_error(node);
  }).join();
  EXPECT_EQ(first, "引擎未启动");
  std::string other;
  std::thread([&] { other = qm_node_last_error(node); }).join();
  EXPECT_EQ(other, "广播内容不能为空");
  qm_node_destroy(node);
  std::error_code ec;
  fs::remove_all(pattern, ec);
}
