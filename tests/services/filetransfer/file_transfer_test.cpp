// The file server and the sender over real loopback sockets and real folders: whole files of every size, names,
// planted links, malformed and interrupted frames, a sender killed part-way, refused senders, stop and restart.
#include "services/filetransfer/file_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/firewall/firewall_rules.h"
#include "engine/json/json_value.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/base/node_address.h"
#include "services/filetransfer/transfer_frame.h"
#include "services/filetransfer/transfer_member.h"
#include "tests/services/filetransfer/transfer_test_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-transfer") {}
};

using LogCapture = qmtest::TransferLogCapture;
using qmtest::ConnectFrom;
using qmtest::FreeTcpPort;
using qmtest::Header;
using qmtest::ReadToEnd;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

size_t FileCount(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// This machine's first IPv4 address besides loopback; empty without one.
std::string OwnNonLoopbackIpv4() {
  std::string own;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return own;
  for (struct ifaddrs* a = list; a && own.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    own = text;
  }
  freeifaddrs(list);
  return own;
}

struct ListedMember {
  uint8_t firstByte;
  std::string ip, name;
  bool online;
};

// Joins the node to a network of its own making (no controller): own virtual address and listed members, as a
// join and heartbeats would leave them. The caller removes it with LeaveLocalNetwork before the node goes.
std::shared_ptr<qm::Network> JoinLocalNetwork(qm::Node& node, const std::string& id, const std::string& ownIp,
                                              const std::vector<ListedMember>& members) {
  qm::NetworkConfig config;
  config.id = id;
  config.ip = ownIp;
  auto network = std::make_shared<qm::Network>(&node, config);
  {
    std::lock_guard<std::mutex> lock(network->mutex);
    for (const ListedMember& m : members) {
      qm::NodeAddress address;
      address.bytes[0] = m.firstByte;
      qm::PeerSession& s = network->GetOrCreateSession(address);
      s.ip = m.ip;
      s.name = m.name;
      s.listed = true;
      s.online = m.online;
    }
  }
  std::lock_guard<std::mutex> lock(node.mutex);
  node.networks[id] = network;
  return network;
}

void LeaveLocalNetwork(qm::Node& node, const std::string& id) {
  std::lock_guard<std::mutex> lock(node.mutex);
  node.networks.erase(id);
}

std::string AddressOf(uint8_t firstByte) {
  qm::NodeAddress address;
  address.bytes[0] = firstByte;
  return qm::FormatNodeAddress(address);
}

class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The firewall step runs but must not touch this machine's rules.
    qm::SetFirewallTarget({"/bin/true", ""});
    std::string error;
    ASSERT_TRUE(node_.Init((work_.path / "node").string(), error)) << error;
    receive_ = work_.path / "received";
    source_ = work_.path / "source";
    fs::create_directories(source_);
    port_ = FreeTcpPort();
    ASSERT_TRUE(qm::StartFileServer(&node_, kNetwork, receive_.string(), port_, error)) << error;
  }
  void TearDown() override { qm::StopFileServer(); }

  bool Send(const std::string& member, const fs::path& path, std::string& error) {
    return qm::SendFileToMember(&node_, kNetwork, member, path.string(), error);
  }

  static constexpr const char* kNetwork = "0123456789abcdef";
  TempDir work_;
  LogCapture log_;
  qm::Node node_;
  fs::path receive_, source_;
  uint16_t port_ = 0;
};

TEST_F(FileTransferTest, DeliversWholeFilesOfEverySizeAndNameOverLoopback) {
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {
      {"one.bin", 1},
      {"我的 文件 (草稿).txt", 65537},
      {"large archive.tar.gz", 24u << 20},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    log_.Clear();
    std::string bytes = RandomBytes(c.size, seed++);
    WriteFile(source_ / c.name, bytes);
    std::string error;
    ASSERT_TRUE(Send("127.0.0.1", source_ / c.name, error)) << c.name << ": " << error;
    EXPECT_EQ(ReadFile(receive_ / c.name), bytes) << c.name;
    // The receiver's last line is logged before "OK" goes out, so it is there once the send returns.
    EXPECT_TRUE(log_.Has("互传：已保存 " + (receive_ / c.name).string() + " 到 " + receive_.string()));
    EXPECT_TRUE(log_.Has("互传：开始接收 " + c.name + "（" + std::to_string(c.size / 1024) + " KB）来自 本机回环"));
    EXPECT_TRUE(log_.Has("互传：" + c.name + " 已送达 本机回环"));
    EXPECT_LE(log_.Count("互传：接收 " + c.name + " "), 4u);
    EXPECT_LE(log_.Count("互传：发送 " + c.name + " "), 4u);
    EXPECT_EQ(log_.Count("互传：接收 " + c.name + " 100%"), 1u);
    EXPECT_EQ(log_.Count("互传：发送 " + c.name + " 100%"), 1u);

    qm::JsonValue state = qm::MakeShareStateJson();
    EXPECT_EQ(state.GetString("lastTx"), c.name);
    EXPECT_EQ(state.GetString("lastTxPeer"), "本机回环");
    EXPECT_EQ(state.Get("lastTxBytes").AsInt64(), int64_t(c.size));
    EXPECT_EQ(state.GetString("lastRx"), c.name);
    EXPECT_EQ(state.GetString("lastRxPeer"), "本机回环");
    EXPECT_EQ(state.Get("lastRxBytes").AsInt64(), int64_t(c.size));
  }
  qm::JsonValue state = qm::MakeShareStateJson();
  EXPECT_TRUE(state.GetBool("server"));
  EXPECT_EQ(state.GetInt("port"), port_);
  EXPECT_EQ(state.GetString("dir"), receive_.string());
  EXPECT_EQ(state.GetString("networkId"), kNetwork);
  std::string doc = state.Dump();
  EXPECT_EQ(doc.find("{\"dir\":"), 0u) << doc;

  // An empty file goes out as a header alone, which the receiver refuses.
  WriteFile(source_ / "empty.txt", "");
  std::string error;
  EXPECT_FALSE(Send("127.0.0.1", source_ / "empty.txt", error));
  EXPECT_EQ(error, "对端未确认收到文件");
  EXPECT_TRUE(log_.WaitFor("互传：拒绝超限文件（0 字节，上限 2GB）"));
  EXPECT_FALSE(fs::exists(receive_ / "empty.txt"));
}

TEST_F(FileTransferTest, TakenNamesAndPlantedLinksAreNeverOverwrittenOrFollowed) {
  TempDir outside;
  WriteFile(outside.path / "precious", "keep me");
  fs::create_directories(receive_);
  fs::create_symlink(outside.path / "precious", receive_ / "notes.txt");
  fs::create_symlink(outside.path / "planted", receive_ / "notes-1.txt");
  WriteFile(source_ / "notes.txt", "first");
  std::string error;
  ASSERT_TRUE(Send("127.0.0.1", source_ / "notes.txt", error)) << error;
  WriteFile(source_ / "notes.txt", "second");
  ASSERT_TRUE(Send("127.0.0.1", source_ / "notes.txt", error)) << error;

  EXPECT_EQ(ReadFile(outside.path / "precious"), "keep me");
  EXPECT_FALSE(fs::exists(outside.path / "planted"));
  EXPECT_TRUE(fs::is_symlink(receive_ / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(receive_ / "notes-1.txt"));
  EXPECT_EQ(ReadFile(receive_ / "notes-2.txt"), "first");
  EXPECT_EQ(ReadFile(receive_ / "notes-3.txt"), "second");
  EXPECT_EQ(qm::MakeShareStateJson().GetString("lastRx"), "notes.txt");
}

TEST_F(FileTransferTest, MalformedAndCutFramesStoreNothingAndGetNoOk) {
  std::string name512(512, 'n');
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;  // the receiver's line, or empty when it ends silently
  } cases[] = {
      {"not a frame", "HELLO WORLD", "互传：来自 127.0.0.1 的数据不是文件传输帧"},
      {"short magic", "QMF", "互传：来自 127.0.0.1 的数据不是文件传输帧"},
      {"name length 0", std::string("QMF1\0\0", 6) + std::string(8, '\1'), ""},
      {"name length 513", std::string("QMF1\x01\x02", 6) + std::string(513, 'a') + std::string(8, '\1'), ""},
      {"name cut", std::string("QMF1\x09\0abc", 9), ""},
      {"size cut", std::string("QMF1\x01\0a\x05\0", 9), ""},
      {"size above 2 GiB", Header("big.bin", 2147483649ull), "互传：拒绝超限文件（2147483649 字节，上限 2GB）"},
      {"data cut", Header("cut.bin", 100) + std::string(50, 'x'), "互传：cut.bin 传输中断（50/100 字节）"},
      {"name of 512 bytes", Header(name512, 3) + "abc", ""},
  };
  for (const Case& c : cases) {
    log_.Clear();
    int s = ConnectFrom("127.0.0.1", port_);
    ASSERT_GE(s, 0) << c.what;
    ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size())) << c.what;
    shutdown(s, SHUT_WR);
    std::string reply = ReadToEnd(s);
    close(s);
    if (std::string(c.what) == "name of 512 bytes") {
      // The longest name is accepted; its safe name is cut to 120 bytes.
      EXPECT_EQ(reply, "OK");
      EXPECT_EQ(ReadFile(receive_ / std::string(120, 'n')), "abc");
      fs::remove(receive_ / std::string(120, 'n'));
      continue;
    }
    EXPECT_EQ(reply, "") << c.what;
    if (*c.line) {
      EXPECT_TRUE(log_.WaitFor(c.line)) << c.what;
    } else {
      EXPECT_EQ(log_.Count("互传："), 0u) << c.what;
    }
    if (fs::exists(receive_)) {
      EXPECT_EQ(FileCount(receive_), 0u) << c.what;
    }
  }
}

TEST_F(FileTransferTest, ASenderKilledPartWayLeavesNoFile) {
  const std::string lastRxBefore = qm::MakeShareStateJson().GetString("lastRx");
  // Everything the child needs is made before the fork: it only makes system calls afterwards.
  const std::string head = Header("half.iso", 8u << 20);
  const std::string data(3u << 20, 'h');
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int s = ConnectFrom("127.0.0.1", port_);
    if (s < 0 || send(s, head.data(), head.size(), MSG_NOSIGNAL) < 0 ||
        send(s, data.data(), data.size(), MSG_NOSIGNAL) < 0)
      _exit(1);
    for (;;) pause();
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  ASSERT_TRUE(log_.WaitFor("互传：开始接收 half.iso（8192 KB）来自 本机回环"));
  ASSERT_TRUE(log_.WaitFor("互传：接收 half.iso "));  // a quarter has been stored
  EXPECT_TRUE(fs::exists(receive_ / "half.iso"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  reaper.pid = 0;
  EXPECT_TRUE(log_.WaitFor("互传：half.iso 传输中断（"));
  EXPECT_FALSE(fs::exists(receive_ / "half.iso"));
  EXPECT_EQ(FileCount(receive_), 0u);
  EXPECT_EQ(qm::MakeShareStateJson().GetString("lastRx"), lastRxBefore);
}

TEST_F(FileTransferTest, SendersOutsideTheNetworkAreRefusedBeforeAnyByteIsRead) {
  // 127.0.0.2 is not a loopback host by its text, and this node has joined no network: no member matches.
  int s = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(s, 0);
  EXPECT_EQ(ReadToEnd(s), "");
  close(s);
  EXPECT_TRUE(log_.WaitFor("互传：拒绝来自 127.0.0.2 的连接（不是本网络成员）"));
  EXPECT_EQ(log_.Count("互传：来自"), 0u);
}

TEST_F(FileTransferTest, StopInterruptsOpenTransfersWithoutWaitingForThem) {
  int s = ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(s, 0);
  std::string head = Header("stalled.bin", 1000);
  ASSERT_GT(send(s, head.data(), head.size(), MSG_NOSIGNAL), 0);
  ASSERT_GT(send(s, "0123456789", 10, MSG_NOSIGNAL), 0);
  ASSERT_TRUE(log_.WaitFor("互传：开始接收 stalled.bin"));
  auto started = std::chrono::steady_clock::now();
  qm::StopFileServer();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // one accept wait at most
  // The connection's own thread ends the transfer and removes the partial file.
  EXPECT_TRUE(log_.WaitFor("互传：stalled.bin 传输中断（10/1000 字节）"));
  EXPECT_TRUE(qmtest::WaitFor(5000, [&] { return !fs::exists(receive_ / "stalled.bin"); }));
  EXPECT_EQ(ReadToEnd(s), "");
  close(s);
  qm::JsonValue state = qm::MakeShareStateJson();
  EXPECT_FALSE(state.GetBool("server"));
  EXPECT_EQ(state.GetInt("port"), port_);
  // Nothing listens any more; a new start takes a new port, which sends then use.
  EXPECT_LT(ConnectFrom("127.0.0.1", port_), 0);
  uint16_t second = FreeTcpPort();
  std::string error;
  ASSERT_TRUE(qm::StartFileServer(&node_, kNetwork, receive_.string(), second, error)) << error;
  WriteFile(source_ / "again.txt", "again");
  ASSERT_TRUE(Send("127.0.0.1", source_ / "again.txt", error)) << error;
  EXPECT_EQ(ReadFile(receive_ / "again.txt"), "again");
}

// A send to a receiver that takes nothing more blocks in the middle of its file; cutting the node's sends ends it
// at once as an interruption, and the receiver's connection is reset.
TEST_F(FileTransferTest, CancellingTheNodesSendsEndsABlockedSendAtOnce) {
  qm::StopFileServer();  // the port stays the one sends use; a receiver that stalls takes it
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port_);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 1), 0);
  const fs::path big = source_ / "stalled.iso";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 512u << 20);

  std::atomic<bool> done{false};
  bool ok = true;
  std::string error;
  std::thread sender([&] {
    ok = Send("127.0.0.1", big, error);
    done = true;
  });
  int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char head[64];
  ASSERT_GT(recv(conn, head, sizeof head, 0), 0);  // the sender is under way; nothing more is read
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the send should be blocked on the full connection";
  qm::Node other;
  qm::CancelFileSends(&other);  // another node's cut leaves this send alone
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  const auto started = std::chrono::steady_clock::now();
  qm::CancelFileSends(&node_);
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.rfind("传输中断，已发送 ", 0), 0u) << error;
  // The receiving end finds the connection reset, not a clean end after the last byte.
  std::vector<char> sink(1 << 20);
  ssize_t n;
  while ((n = recv(conn, sink.data(), sink.size(), 0)) > 0) {
  }
  EXPECT_LT(n, 0);
  EXPECT_EQ(errno, ECONNRESET);
  close(conn);
  close(listener);
}

// The port listens on every interface, but a frame is read only when it was sent to loopback or to the node's own
// virtual address in the served network: a member reaching this machine by another address sends nothing.
TEST_F(FileTransferTest, OnlyConnectionsToLoopbackOrTheOwnVirtualAddressAreRead) {
  const std::string own = OwnNonLoopbackIpv4();
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // The member sends from this machine's address, so it is a member by its source either way.
  JoinLocalNetwork(node_, kNetwork, "10.147.20.1", {{0x31, own, "甲", true}});
  const std::string frame = Header("addressed.txt", 5) + "hello";
  auto deliver = [&] {
    int s = ConnectFrom(own.c_str(), port_, own.c_str());
    EXPECT_GE(s, 0);
    if (s < 0) return std::string("no connection");
    send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    std::string reply = ReadToEnd(s);
    close(s);
    return reply;
  };
  EXPECT_EQ(deliver(), "");
  EXPECT_TRUE(log_.WaitFor("互传：拒绝来自 " + own + " 发往 " + own + " 的连接（不是本网络的虚拟 IP）"));
  EXPECT_EQ(log_.Count("互传：开始接收"), 0u);
  EXPECT_FALSE(fs::exists(receive_ / "addressed.txt"));

  // Once that address is the node's own in the network, the same member gets through.
  LeaveLocalNetwork(node_, kNetwork);
  JoinLocalNetwork(node_, kNetwork, own, {{0x31, own, "甲", true}});
  EXPECT_EQ(deliver(), "OK");
  EXPECT_EQ(ReadFile(receive_ / "addressed.txt"), "hello");
  EXPECT_TRUE(log_.Has("互传：开始接收 addressed.txt（0 KB）来自 甲"));
  // Another network's address does not count.
  std::string error;
  ASSERT_TRUE(qm::StartFileServer(&node_, "fedcba9876543210", receive_.string(), port_, error)) << error;
  log_.Clear();
  EXPECT_EQ(deliver(), "");
  EXPECT_TRUE(log_.WaitFor("互传：拒绝来自 " + own + " 发往 " + own + " 的连接（不是本网络的虚拟 IP）"));
  qm::StopFileServer();
  LeaveLocalNetwork(node_, kNetwork);
}

TEST_F(FileTransferTest, ASecondStartMovesDirectoryAndNetworkButKeepsThePort) {
  fs::path other = work_.path / "other";
  std::string error;
  ASSERT_TRUE(qm::StartFileServer(&node_, "fedcba9876543210", other.string(), FreeTcpPort(), error));
  qm::JsonValue state = qm::MakeShareStateJson();
  EXPECT_EQ(state.GetInt("port"), port_);
  EXPECT_EQ(state.GetString("dir"), other.string());
  EXPECT_EQ(state.GetString("networkId"), "fedcba9876543210");
  WriteFile(source_ / "moved.txt", "moved");
  ASSERT_TRUE(Send("127.0.0.1", source_ / "moved.txt", error)) << error;
  EXPECT_EQ(ReadFile(other / "moved.txt"), "moved");

  EXPECT_FALSE(qm::StartFileServer(nullptr, kNetwork, other.string(), port_, error));
  EXPECT_EQ(error, "引擎未就绪");
}

TEST(FileServerStart, APortInUseIsReported) {
  qm::SetFirewallTarget({"/bin/true", ""});
  TempDir work;
  qm::Node node;
  std::string error;
  ASSERT_TRUE(node.Init((work.path / "node").string(), error));
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  EXPECT_FALSE(qm::StartFileServer(&node, "0123456789abcdef", (work.path / "r").string(), port, error));
  EXPECT_EQ(error, "端口 " + std::to_string(port) + " 被占用，无法开启文件接收");
  EXPECT_FALSE(qm::MakeShareStateJson().GetBool("server"));
  close(holder);
  qm::StopFileServer();  // no effect: nothing runs
}

TEST(FileSender, RefusesWhatCannotBeSent) {
  qm::SetFirewallTarget({"/bin/true", ""});
  TempDir work;
  qm::Node node;
  std::string error;
  ASSERT_TRUE(node.Init((work.path / "node").string(), error));
  WriteFile(work.path / "f.txt", "x");
  struct Case {
    qm::Node* node;
    std::string member, path, error;
  } cases[] = {
      {nullptr, "127.0.0.1", (work.path / "f.txt").string(), "引擎未就绪"},
      {&node, "10.147.20.9", (work.path / "f.txt").string(), "没有找到该成员，请刷新成员列表"},
      {&node, "0011223344", (work.path / "f.txt").string(), "没有找到该成员，请刷新成员列表"},
      {&node, "", (work.path / "f.txt").string(), "没有找到该成员，请刷新成员列表"},
      {&node, "127.0.0.1", (work.path / "missing.txt").string(), "无法读取文件：" + (work.path / "missing.txt").string()},
      {&node, "localhost", (work.path / "f.txt").string(), "虚拟 IP 无效：localhost"},
      {&node, AddressOf(0x21), (work.path / "f.txt").string(), "该成员还没有分配虚拟 IP"},
      {&node, AddressOf(0x22), (work.path / "f.txt").string(), "该成员不在线（控制器已超时未收到它的心跳）"},
      {&node, "10.147.20.22", (work.path / "f.txt").string(), "该成员不在线（控制器已超时未收到它的心跳）"},
      // Neither waits: a FIFO with no writer would block a plain open for ever, a directory has no size to send.
      {&node, "127.0.0.1", (work.path / "fifo").string(), "不是普通文件，无法发送：" + (work.path / "fifo").string()},
      {&node, "127.0.0.1", work.path.string(), "不是普通文件，无法发送：" + work.path.string()},
      {&node, "127.0.0.1", "/dev/null", "不是普通文件，无法发送：/dev/null"},
  };
  ASSERT_EQ(mkfifo((work.path / "fifo").c_str(), 0600), 0);
  JoinLocalNetwork(node, "0123456789abcdef", "10.147.20.1",
                   {{0x21, "", "无地址", true}, {0x22, "10.147.20.22", "离线", false}});
  for (const Case& c : cases) {
    error.clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(qm::SendFileToMember(c.node, "0123456789abcdef", c.member, c.path, error)) << c.member;
    EXPECT_EQ(error, c.error) << c.member << " " << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.path;
  }
  LeaveLocalNetwork(node, "0123456789abcdef");
  // Nothing listens on the transfer port of this process (no server was started on another one here, so sends
  // go to 9740; a server of some other program there would change the outcome, so probe first).
  int probe = ConnectFrom("127.0.0.1", 9740);
  if (probe >= 0) {
    close(probe);
  } else {
    EXPECT_FALSE(qm::SendFileToMember(&node, "0123456789abcdef", "127.0.0.1", (work.path / "f.txt").string(), error));
    EXPECT_TRUE(error == "连接超时：对端未开虚拟网卡或未启用文件接收" || error == "连接失败：127.0.0.1") << error;
  }
}

TEST(FileTransferRules, ProgressLinesComeOncePerQuarter) {
  struct Case {
    std::vector<int64_t> done;  // of 100
    std::vector<int> lines;
  } cases[] = {
      {{10, 64, 70, 75, 100}, {64, 75, 100}},
      {{24, 25, 49, 50, 99, 100}, {25, 50, 99, 100}},
      {{100}, {100}},
      {{1, 2, 3}, {}},
      {{30, 60, 90, 100}, {30, 60, 90, 100}},
  };
  for (const Case& c : cases) {
    int last = -1, percent = 0;
    std::vector<int> lines;
    for (int64_t d : c.done)
      if (qm::NextProgressLine(d, 100, last, percent)) lines.push_back(percent);
    EXPECT_EQ(lines, c.lines);
  }
  int last = -1, percent = 0;
  EXPECT_FALSE(qm::NextProgressLine(0, 0, last, percent));
}

TEST(FileTransferRules, MemberLookupWalksTheStatusDocument) {
  qm::JsonValue doc;
  ASSERT_TRUE(qm::ParseJson(R"({"members":[
      {"address":"aaaaaaaaaa","ip":"10.147.20.2","name":"甲","online":true},
      {"address":"bbbbbbbbbb","ip":"10.147.20.3","name":"乙","online":1},
      {"address":5,"ip":"10.147.20.4","name":"丙"},
      {"address":"cccccccccc","ip":"10.147.20.3","name":"丁","online":true}]})",
                            doc));
  struct Case {
    std::string key;
    bool found;
    std::string address, ip, name;
    bool online;
  } cases[] = {
      {"aaaaaaaaaa", true, "aaaaaaaaaa", "10.147.20.2", "甲", true},
      {"10.147.20.3", true, "bbbbbbbbbb", "10.147.20.3", "乙", false},  // first match; online only for true
      {"10.147.20.4", true, "", "10.147.20.4", "丙", false},
      {"cccccccccc", true, "cccccccccc", "10.147.20.3", "丁", true},
      {"", false, "", "", "", false},
      {"10.147.20.9", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    qm::TransferMember m;
    EXPECT_EQ(qm::FindMemberInStatus(doc, c.key, m), c.found) << c.key;
    EXPECT_EQ(m.address, c.address) << c.key;
    EXPECT_EQ(m.ip, c.ip) << c.key;
    EXPECT_EQ(m.name, c.name) << c.key;
    EXPECT_EQ(m.online, c.online) << c.key;
  }
  qm::TransferMember m;
  EXPECT_FALSE(qm::FindNetworkMember(nullptr, "0123456789abcdef", "aaaaaaaaaa", m));
}

}  // namespace
