// The namespace harness against the real kernel: bridged hosts talk, nftables drops and masquerades, programs
// run inside a namespace, and teardown (also of labs left by dead test processes) removes every namespace.
#include "tests/support/netns/netns_lab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace {

// A UDP socket bound to address:port inside the namespace; it keeps working from any thread afterwards.
int UdpSocketIn(qmtest::NetnsLab& lab, const std::string& ns, const char* address, uint16_t port) {
  int fd = -1;
  lab.RunIn(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

void SendTo(int fd, const char* address, uint16_t port, const std::string& text) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &sin.sin_addr);
  sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

// The datagram received within timeoutMs and its source address, or empty text.
std::string ReceiveFrom(int fd, int timeoutMs, std::string* source = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return {};
  if (source) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    *source = text;
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(NetnsLab, BridgedHostsTalkAndNftablesDropsThePath) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  std::string a = lab.AddNamespace("a", &err);
  ASSERT_FALSE(a.empty()) << err;
  std::string b = lab.AddNamespace("b", &err);
  ASSERT_FALSE(b.empty()) << err;
  ASSERT_TRUE(lab.AddBridge("br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(a, "eth0", "10.31.0.2/24", "br0", &err)) << err;
  std::string portB;
  ASSERT_TRUE(lab.ConnectToBridge(b, "eth0", "10.31.0.3/24", "br0", &err, &portB)) << err;

  qmtest::CommandResult own = lab.Exec(a, "ip", {"-j", "addr", "show", "dev", "eth0"});
  ASSERT_TRUE(own.ok()) << own.output;
  EXPECT_NE(own.output.find("\"10.31.0.2\""), std::string::npos) << own.output;

  qmtest::PacketCapture capture;
  ASSERT_TRUE(capture.Start(lab.hub(), portB, &err)) << err;
  int sa = UdpSocketIn(lab, a, "10.31.0.2", 4100);
  int sb = UdpSocketIn(lab, b, "10.31.0.3", 4100);
  ASSERT_GE(sa, 0);
  ASSERT_GE(sb, 0);
  SendTo(sa, "10.31.0.3", 4100, "hello");
  std::string from;
  EXPECT_EQ(ReceiveFrom(sb, 3000, &from), "hello");
  EXPECT_EQ(from, "10.31.0.2");
  capture.Stop();
  // The capture on the receiver's bridge port saw the datagram pass.
  bool seen = false;
  for (const auto& d : capture.UdpDatagrams()) {
    if (d.src == 0x0A1F0002 && d.dst == 0x0A1F0003 && d.sport == 4100 && d.dport == 4100 &&
        std::string(d.payload.begin(), d.payload.end()) == "hello") {
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << capture.Seen() << " frames seen";
  EXPECT_EQ(capture.KernelDrops(), 0u);

  ASSERT_TRUE(lab.DropPath(b, "10.31.0.2", &err)) << err;
  SendTo(sa, "10.31.0.3", 4100, "blocked");
  EXPECT_EQ(ReceiveFrom(sb, 500), "");
  SendTo(sb, "10.31.0.2", 4100, "blocked too");
  EXPECT_EQ(ReceiveFrom(sa, 500), "");

  EXPECT_TRUE(lab.ClearRules(b));
  SendTo(sa, "10.31.0.3", 4100, "again");
  EXPECT_EQ(ReceiveFrom(sb, 3000), "again");
  close(sa);
  close(sb);
}

TEST(NetnsLab, RouterMasqueradesAClient) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  std::string client = lab.AddNamespace("client", &err);
  std::string router = lab.AddNamespace("router", &err);
  std::string server = lab.AddNamespace("server", &err);
  ASSERT_FALSE(server.empty()) << err;
  ASSERT_TRUE(lab.Link(client, "eth0", "10.41.0.2/24", router, "lan0", "10.41.0.1/24", &err)) << err;
  ASSERT_TRUE(lab.Link(router, "wan0", "10.42.0.1/24", server, "eth0", "10.42.0.2/24", &err)) << err;
  ASSERT_TRUE(lab.SetDefaultRoute(client, "10.41.0.1", &err)) << err;
  ASSERT_TRUE(lab.EnableForwarding(router, &err)) << err;
  ASSERT_TRUE(lab.Masquerade(router, "wan0", "10.41.0.0/24", &err)) << err;

  int sc = UdpSocketIn(lab, client, "10.41.0.2", 4200);
  int ss = UdpSocketIn(lab, server, "10.42.0.2", 4200);
  int ss2 = UdpSocketIn(lab, server, "10.42.0.2", 4201);
  ASSERT_GE(sc, 0);
  ASSERT_GE(ss, 0);
  ASSERT_GE(ss2, 0);
  SendTo(sc, "10.42.0.2", 4200, "out");
  std::string from;
  EXPECT_EQ(ReceiveFrom(ss, 3000, &from), "out");
  EXPECT_EQ(from, "10.42.0.1");  // the router's outside address, not the client's

  // With random ports, flows to two destinations leave from ports other than the client's own.
  ASSERT_TRUE(lab.ClearRules(router));
  ASSERT_TRUE(lab.Masquerade(router, "wan0", "10.41.0.0/24", &err, /*randomPorts=*/true)) << err;
  int sc2 = UdpSocketIn(lab, client, "10.41.0.2", 4300);
  ASSERT_GE(sc2, 0);
  qmtest::PacketCapture capture;
  ASSERT_TRUE(capture.Start(server, "eth0", &err)) << err;
  SendTo(sc2, "10.42.0.2", 4200, "a");
  SendTo(sc2, "10.42.0.2", 4201, "b");
  EXPECT_EQ(ReceiveFrom(ss, 3000), "a");
  EXPECT_EQ(ReceiveFrom(ss2, 3000), "b");
  capture.Stop();
  int fromClientPort = 0, flows = 0;
  for (const auto& d : capture.UdpDatagrams()) {
    if (d.src != 0x0A2A0001) continue;
    ++flows;
    if (d.sport == 4300) ++fromClientPort;
  }
  EXPECT_EQ(flows, 2);
  EXPECT_LT(fromClientPort, 2);
  close(sc);
  close(sc2);
  close(ss);
  close(ss2);
}

TEST(NetnsLab, SpawnedProgramsRunInsideTheNamespace) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  std::string a = lab.AddNamespace("a", &err);
  std::string b = lab.AddNamespace("b", &err);
  ASSERT_TRUE(lab.Link(a, "veth-a", "10.51.0.1/30", b, "veth-b", "10.51.0.2/30", &err)) << err;

  char tmpl[] = "/tmp/qmnetnsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string log = std::string(tmpl) + "/ip.log";
  auto p = lab.Spawn(a, platform::ProgramPath("ip"), {"-o", "addr", "show"}, log);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(10000), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("veth-a"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("veth-b"), std::string::npos) << text.str();

  // A program that does not end by itself is stopped by the handle.
  auto sleeper = lab.Spawn(b, platform::ProgramPath("sleep"), {"60"}, {}, {"QUELMORA_TEST=1"});
  ASSERT_NE(sleeper, nullptr);
  EXPECT_TRUE(sleeper->Running());
  EXPECT_EQ(sleeper->Stop(2000), 128 + SIGTERM);
  EXPECT_FALSE(sleeper->Running());
  unlink(log.c_str());
  rmdir(tmpl);
}

TEST(NetnsLab, TeardownRemovesEverythingAlsoForDeadProcesses) {
  QM_SKIP_UNLESS_NETNS();
  std::vector<std::string> names;
  {
    qmtest::NetnsLab lab;
    names.push_back(lab.AddNamespace("x"));
    names.push_back(lab.AddNamespace("y"));
    ASSERT_TRUE(lab.AddBridge("br0"));
    ASSERT_TRUE(lab.ConnectToBridge(names[0], "eth0", "10.61.0.2/24", "br0"));
    for (const auto& n : names) EXPECT_TRUE(qmtest::NetnsLab::Exists(n)) << n;
    // Bad input never reaches a command.
    EXPECT_FALSE(lab.ConnectToBridge(names[1], "eth0", "192.168.1.2/24", "br0"));
    EXPECT_FALSE(lab.DropPath(names[1], "10.0.0.1; flush ruleset"));
    EXPECT_TRUE(lab.AddNamespace("bad tag").empty());
  }  // the lab goes out of scope as it does when an assertion ends a test early
  for (const auto& n : names) EXPECT_FALSE(qmtest::NetnsLab::Exists(n)) << n;

  // A lab whose process died: its pid is in the name and no longer alive.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  qmtest::NetnsLab probe;
  std::string stale = "qmt" + std::to_string(child) + "x1-left";
  ASSERT_TRUE(probe.Exec(probe.AddNamespace("probe"), "true", {}).ok());
  platform::ProcessRequest add{platform::ProgramPath("ip"), {"netns", "add", stale}};
  platform::ProcessResult r;
  ASSERT_TRUE(platform::RunProcess(add, &r));
  // Labs starting in parallel test processes clear stale namespaces too and may be halfway through this one, so
  // the check is that it is gone soon, whoever removed it.
  qmtest::NetnsLab::RemoveStale();
  for (int i = 0; i < 100 && qmtest::NetnsLab::Exists(stale); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qmtest::NetnsLab::RemoveStale();
  }
  EXPECT_FALSE(qmtest::NetnsLab::Exists(stale));
  EXPECT_TRUE(qmtest::NetnsLab::Exists(probe.prefix() + "-probe"));  // a live process's lab stays
}
