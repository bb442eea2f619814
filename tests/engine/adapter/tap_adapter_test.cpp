// TapAdapter on real TAP interfaces inside network namespaces: creation, MAC and link state, address, MTU,
// metric and routes read back with `ip -j`, frames through the kernel in both directions, refusals and moves.
#include "engine/adapter/tap_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/json/json_value.h"
#include "platform/program_paths.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/netns/netns_lab.h"

namespace {

using LogCapture = qmtest::LineLogCapture;

// Puts -j in front of ordinary `ip` arguments, so callers pass the same words they would type. A
// failed command or unparsable output is recorded as a test failure, but the function still
// returns the default JsonValue and the test runs on, so callers check Size() before they depend
// on At(0).
qm::JsonValue IpJson(qmtest::NetnsLab& lab, const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), "-j");
  qmtest::CommandResult r = lab.Ip(ns, args);
  qm::JsonValue v;
  if (!r.ok() || !qm::ParseJson(r.output, v)) ADD_FAILURE() << "ip -j failed: " << r.output;
  return v;
}

bool HasFlag(const qm::JsonValue& link, const std::string& flag) {
  const qm::JsonValue& flags = link.Get("flags");
  for (size_t i = 0; i < flags.Size(); ++i) {
    if (flags.At(i).AsString() == flag) return true;
  }
  return false;
}

// 18 bytes hold 12 hex digits, 5 colons and the terminating NUL. The digits are lower case because
// the result is compared directly with the address `ip` prints.
std::string MacText(const uint8_t* m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// A namespace without IPv6, so the kernel sends no router solicitations that would mix with the frames under test.
std::string QuietNamespace(qmtest::NetnsLab& lab, const std::string& tag) {
  std::string err;
  std::string ns = lab.AddNamespace(tag, &err);
  EXPECT_FALSE(ns.empty()) << err;
  // The default setting is what an interface created later inherits, so it has to be written
  // before a test opens its TAP device. The all setting covers the interfaces that already exist.
  lab.Exec(ns, "sysctl", {"-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
  lab.Exec(ns, "sysctl", {"-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
  return ns;
}

// Internet checksum: adds big-endian 16-bit words, folds the carries back into the low half and
// inverts the result. The words FFFF and 0002 add up to 10001, fold to 0002 and give FFFD.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero, so a lone AB adds AB00.
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Ethernet + IPv4 + UDP (checksum 0) from src:sport to dst:dport.
std::vector<uint8_t> UdpFrame(const uint8_t dstMac[6], const uint8_t srcMac[6], uint32_t src, uint32_t dst,
                              uint16_t sport, uint16_t dport, const std::string& payload) {
  // The vector starts zeroed, and the fields not written below depend on that: identification,
  // fragment bits and the UDP checksum, where zero means "not computed" in IPv4.
  std::vector<uint8_t> f(14 + 20 + 8 + payload.size());
  std::memcpy(&f[0], dstMac, 6);
  std::memcpy(&f[6], srcMac, 6);
  Put16(&f[12], 0x0800);
  uint8_t* ip = &f[14];
  // Version 4 with a header length of 5 words, thus 20 bytes without options. The UDP header can
  // therefore start at ip + 20.
  ip[0] = 0x45;
  Put16(ip + 2, static_cast<uint16_t>(20 + 8 + payload.size()));
  ip[8] = 64;
  ip[9] = 17;
  uint32_t s = htonl(src), d = htonl(dst);
  std::memcpy(ip + 12, &s, 4);
  std::memcpy(ip + 16, &d, 4);
  // Must come after every other header field is filled in and while the checksum field itself is
  // still zero. For the "pong" frame below, the words add up to C267, so 3D98 is stored.
  Put16(ip + 10, Checksum(ip, 20));
  uint8_t* udp = ip + 20;
  Put16(udp, sport);
  Put16(udp + 2, dport);
  Put16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(udp + 8, payload.data(), payload.size());
  return f;
}

// Both addresses are in host order, one byte per octet (0A.93.14.07), and need htonl wherever they
// enter a packet or a sockaddr.
constexpr uint32_t kSelf = 0x0A931407;  // 10.147.20.7
constexpr uint32_t kPeer = 0x0A931409;  // 10.147.20.9
// The leading 02 marks a locally administered unicast address.
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x14, 0x09};

}  // namespace

// The adapter is declared outside the RunIn blocks because the interface lives only as long as its
// descriptor. It has to survive between the blocks while `ip` reads its state back from outside
// the adapter.
TEST(TapAdapter, OpenConfigureAndReadBackWithIp) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string ns = QuietNamespace(lab, "a");
  LogCapture log;
  qm::TapAdapter tap;
  std::string err;
  ASSERT_TRUE(lab.RunIn(ns, [&] {
    ASSERT_TRUE(tap.Open(qm::kTapConnectionName, &err)) << err;
    int fd = tap.Fd();
    // A child process that inherited the descriptor would keep the interface alive after Close.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(tap.Open(qm::kTapConnectionName, &err));  // already open: nothing is touched
    EXPECT_EQ(tap.Fd(), fd);
    EXPECT_EQ(tap.ConnectionName(), "Quelmora");
    EXPECT_FALSE(tap.Configured());
    ASSERT_TRUE(tap.SetAddress("10.147.20.7", 24, &err)) << err;
    EXPECT_TRUE(tap.Configured());
    EXPECT_TRUE(tap.AddRoute("10.200.0.0", 16, &err)) << err;
    EXPECT_TRUE(tap.AddRoute("10.200.0.0", 16, &err)) << err;  // already there: `ip` fails, still true
    EXPECT_TRUE(tap.FlushDestinationCache());
  }));

  // The -d option adds the linkinfo object, from which the tun kind and tap type are read below.
  qm::JsonValue links = IpJson(lab, ns, {"-d", "link", "show", "dev", "Quelmora"});
  ASSERT_EQ(links.Size(), 1u);
  const qm::JsonValue& link = links.At(0);
  EXPECT_EQ(link.GetString("address"), MacText(tap.Mac()));
  EXPECT_TRUE(HasFlag(link, "UP"));
  EXPECT_EQ(link.GetInt("mtu"), 1400);
  EXPECT_EQ(link.Get("linkinfo").GetString("info_kind"), "tun");
  EXPECT_EQ(link.Get("linkinfo").Get("info_data").GetString("type"), "tap");
  // Without packet information no extra prefix precedes a frame, so the Ethernet header starts at
  // byte 0. The offsets in the frame test rely on this.
  EXPECT_FALSE(link.Get("linkinfo").Get("info_data").GetBool("pi"));

  qm::JsonValue addrs = IpJson(lab, ns, {"-4", "addr", "show", "dev", "Quelmora"});
  const qm::JsonValue& info = addrs.At(0).Get("addr_info");
  ASSERT_EQ(info.Size(), 1u);
  EXPECT_EQ(info.At(0).GetString("local"), "10.147.20.7");
  EXPECT_EQ(info.At(0).GetInt("prefixlen"), 24);
  EXPECT_EQ(info.At(0).GetInt("metric"), 5);

  qm::JsonValue routes = IpJson(lab, ns, {"-4", "route", "show", "dev", "Quelmora"});
  int found = 0;
  for (size_t i = 0; i < routes.Size(); ++i) {
    const qm::JsonValue& r = routes.At(i);
    // The first destination is the connected route that comes with the address, the second the one
    // added by AddRoute. Adding it twice must leave a single entry, hence a count of exactly 2.
    if (r.GetString("dst") == "10.147.20.0/24" || r.GetString("dst") == "10.200.0.0/16") {
      EXPECT_EQ(r.GetInt("metric"), 5) << r.GetString("dst");
      ++found;
    }
  }
  EXPECT_EQ(found, 2) << routes.Dump();
  EXPECT_TRUE(log.Has("TAP 网卡就绪：Quelmora，MAC "));
  EXPECT_TRUE(log.Has("网卡地址已设置 10.147.20.7/24"));
  EXPECT_TRUE(log.Has("添加路由 10.200.0.0/16 返回 2"));

  // An address already in place skips `ip` entirely, MTU and metric included.
  ASSERT_TRUE(lab.Ip(ns, {"link", "set", "dev", "Quelmora", "mtu", "1500"}).ok());
  ASSERT_TRUE(lab.RunIn(ns, [&] { EXPECT_TRUE(tap.SetAddress("10.147.20.7", 24, &err)) << err; }));
  // The first configuration gave 1400, so an MTU still at 1500 shows that the second SetAddress
  // changed nothing.
  EXPECT_EQ(IpJson(lab, ns, {"link", "show", "dev", "Quelmora"}).At(0).GetInt("mtu"), 1500);
  EXPECT_TRUE(log.Has("网卡 Quelmora 已是 10.147.20.7/24，跳过配置"));

  // Closing removes the interface with its address and routes.
  ASSERT_TRUE(lab.RunIn(ns, [&] { tap.Close(); }));
  EXPECT_FALSE(tap.IsOpen());
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", "dev", "Quelmora"}).ok());
}

TEST(TapAdapter, FramesPassThroughTheKernelBothWays) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string ns = QuietNamespace(lab, "f");
  qm::TapAdapter tap;
  std::string err;
  // A failed ASSERT inside the lambda leaves only the lambda. The -1 lets the check after it stop
  // the test if no socket was made.
  int sock = -1;
  ASSERT_TRUE(lab.RunIn(ns, [&] {
    ASSERT_TRUE(tap.Open("qmtap0", &err)) << err;
    ASSERT_TRUE(tap.SetAddress("10.147.20.7", 24, &err)) << err;
    // A socket stays in the network namespace where it was created, so it can be used after RunIn
    // returns and still sends through the adapter.
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5001);
    sin.sin_addr.s_addr = htonl(kSelf);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  }));
  ASSERT_GE(sock, 0);
  uint8_t buf[2048];

  // Nothing to read: 0 after the 300 ms wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tap.Read(buf, sizeof buf), 0);
  // The lower limit leaves 50 ms of slack below the nominal wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

  // A datagram to a neighbour first makes the kernel ask for its MAC on the adapter.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(5000);
  peer.sin_addr.s_addr = htonl(kPeer);
  // sendto reports 4 bytes although no IP frame leaves yet: the kernel holds the datagram until
  // the neighbour's MAC is known.
  ASSERT_EQ(sendto(sock, "ping", 4, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 4);
  int n = 0;
  // A timed-out read returns 0 and is tried again, which gives the kernel up to about three
  // seconds in ten reads.
  for (int i = 0; i < 10 && n <= 0; ++i) n = tap.Read(buf, sizeof buf);
  // 42 bytes are the 14-byte Ethernet header plus the 28-byte ARP body. The ARP fields therefore
  // sit at 14 plus their own offset: operation at 20, target address at 38.
  ASSERT_GE(n, 42);
  EXPECT_EQ(buf[12] << 8 | buf[13], 0x0806);
  EXPECT_EQ(std::memcmp(buf + 6, tap.Mac(), 6), 0);
  EXPECT_EQ(buf[21], 1);  // request
  uint32_t asked = 0;
  std::memcpy(&asked, buf + 38, 4);
  EXPECT_EQ(ntohl(asked), kPeer);

  // The answer written to the adapter releases the datagram.
  uint8_t reply[42] = {};
  std::memcpy(reply, tap.Mac(), 6);
  std::memcpy(reply + 6, kPeerMac, 6);
  Put16(reply + 12, 0x0806);
  // The ARP body in order: Ethernet hardware, IPv4 protocol, address lengths 6 and 4, then
  // operation 2 for a reply.
  Put16(reply + 14, 1);
  Put16(reply + 16, 0x0800);
  reply[18] = 6;
  reply[19] = 4;
  Put16(reply + 20, 2);
  // The sender pair at 22 and 28 is what the kernel learns as the neighbour entry. The target pair
  // at 32 and 38 names the adapter itself.
  std::memcpy(reply + 22, kPeerMac, 6);
  uint32_t p = htonl(kPeer), s = htonl(kSelf);
  std::memcpy(reply + 28, &p, 4);
  std::memcpy(reply + 32, tap.Mac(), 6);
  std::memcpy(reply + 38, &s, 4);
  ASSERT_TRUE(tap.Write(reply, sizeof reply));
  n = 0;
  for (int i = 0; i < 10; ++i) {
    n = tap.Read(buf, sizeof buf);
    // Other frames are skipped. The length test matters because a read that returns 0 brings no
    // new frame, and the type bytes in buf may be left from an earlier one.
    if (n > 14 && (buf[12] << 8 | buf[13]) == 0x0800) break;
  }
  ASSERT_EQ(n, 14 + 20 + 8 + 4);
  // The destination MAC can only have come from the reply written above, since nothing else told
  // the kernel about this peer.
  EXPECT_EQ(std::memcmp(buf, kPeerMac, 6), 0);
  EXPECT_EQ(std::memcmp(buf + 14 + 28, "ping", 4), 0);

  // A frame written to the adapter reaches the socket.
  std::vector<uint8_t> in = UdpFrame(tap.Mac(), kPeerMac, kPeer, kSelf, 5000, 5001, "pong");
  ASSERT_TRUE(tap.Write(in.data(), in.size()));
  pollfd pfd{sock, POLLIN, 0};
  // The timeout keeps a lost frame from blocking the test for ever in recv.
  ASSERT_EQ(poll(&pfd, 1, 3000), 1);
  // Zeroed so that the four received bytes end in a NUL for the string comparison.
  char got[16] = {};
  EXPECT_EQ(recv(sock, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");

  // A short buffer takes the start of the frame.
  ASSERT_EQ(sendto(sock, "truncate me", 11, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 11);
  n = 0;
  // The whole frame would be 14 + 20 + 8 + 11 = 53 bytes. Read must return the 20 that fit instead
  // of an error.
  for (int i = 0; i < 10 && n <= 0; ++i) n = tap.Read(buf, 20);
  EXPECT_EQ(n, 20);

  // Lengths outside 1..1600 are refused before any system call; 1600 itself goes out.
  std::vector<uint8_t> big(1601, 0);
  std::memcpy(big.data(), kPeerMac, 6);
  std::memcpy(big.data() + 6, tap.Mac(), 6);
  Put16(big.data() + 12, 0x88B5);  // local experimental EtherType: the stack ignores it
  EXPECT_FALSE(tap.Write(big.data(), 1601));
  EXPECT_FALSE(tap.Write(big.data(), 0));
  EXPECT_FALSE(tap.Write(nullptr, 60));
  EXPECT_TRUE(tap.Write(big.data(), 1600));
  close(sock);
}

TEST(TapAdapter, MalformedAddressesAndRoutesNeverReachIp) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string ns = QuietNamespace(lab, "r");
  qm::TapAdapter tap;
  // The first three rows pair a good address with a bad prefix, the others a bad address with a
  // good prefix, so each row has one reason to be refused.
  struct Case {
    const char* text;
    int prefix;
  } cases[] = {{"10.1.2.3", 0},   {"10.1.2.3", 33},         {"10.1.2.3", -1},     {"10.1.2", 24},
               {"10.1.2.3.4", 24}, {"10.1.2.3;reboot", 24}, {"256.1.1.1", 8},     {"", 8},
               {"-n 1.2.3.4", 8},  {"10.1.2.3/8", 8},       {"10.1.2.3\n", 24}};
  ASSERT_TRUE(lab.RunIn(ns, [&] {
    std::string err;
    ASSERT_TRUE(tap.Open("qmtap1", &err)) << err;
    for (const auto& c : cases) {
      // Cleared before each call, so that a message left by the previous one cannot satisfy the
      // check.
      err.clear();
      EXPECT_FALSE(tap.SetAddress(c.text, c.prefix, &err)) << c.text << "/" << c.prefix;
      EXPECT_NE(err.find("拒绝配置"), std::string::npos) << err;
      // One row ends in a newline, which must not be carried into the message.
      EXPECT_EQ(err.find('\n'), std::string::npos);
      err.clear();
      EXPECT_FALSE(tap.AddRoute(c.text, c.prefix, &err)) << c.text << "/" << c.prefix;
      EXPECT_NE(err.find("拒绝添加"), std::string::npos) << err;
    }
    EXPECT_FALSE(tap.Configured());
  }));
  // The kernel's own view confirms that no refused value left an address or a route behind.
  qm::JsonValue addrs = IpJson(lab, ns, {"-4", "addr", "show", "dev", "qmtap1"});
  EXPECT_EQ(addrs.At(0).Get("addr_info").Size(), 0u) << addrs.Dump();
  qm::JsonValue routes = IpJson(lab, ns, {"-4", "route", "show", "dev", "qmtap1"});
  EXPECT_EQ(routes.Size(), 0u) << routes.Dump();
}

TEST(TapAdapter, OpenFailuresGiveTheDeviceError) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  std::string a = lab.AddNamespace("a", &err);
  std::string b = lab.AddNamespace("b", &err);
  // An interface of that name that is no TAP device.
  ASSERT_TRUE(lab.Link(a, "Quelmora", "10.71.0.1/30", b, "other", "10.71.0.2/30", &err)) << err;
  ASSERT_TRUE(lab.RunIn(a, [&] {
    qm::TapAdapter tap;
    std::string e;
    EXPECT_FALSE(tap.Open("Quelmora", &e));
    // rfind with position 0 tests for a prefix. The error number that follows is left open here.
    EXPECT_EQ(e.rfind("打开 TAP 设备失败（错误码 ", 0), 0u) << e;
    EXPECT_FALSE(tap.IsOpen());
    e.clear();
    EXPECT_FALSE(tap.Open("a-name-far-too-long", &e));
    // The name has 19 characters, while Linux allows 15 plus the NUL. 22 is EINVAL.
    EXPECT_EQ(e, "打开 TAP 设备失败（错误码 22）");
  }));
}

TEST(TapAdapter, MovesHandOverTheDeviceAndCloseTheTarget) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string ns = QuietNamespace(lab, "m");
  ASSERT_TRUE(lab.RunIn(ns, [&] {
    std::string err;
    qm::TapAdapter first;
    ASSERT_TRUE(first.Open("qmfirst", &err)) << err;
    ASSERT_TRUE(first.SetAddress("10.81.0.1", 24, &err)) << err;
    uint8_t mac[6];
    // Copied out because the move zeroes the MAC of the source.
    std::memcpy(mac, first.Mac(), 6);
    int fd = first.Fd();

    qm::TapAdapter second;
    ASSERT_TRUE(second.Open("qmsecond", &err)) << err;
    second = std::move(first);  // closes qmsecond, takes qmfirst
    // Reading the moved-from adapter is intended: it must look like one that was never opened,
    // with descriptor -1 and a zero MAC, so that its destructor cannot close the device now owned
    // by the target.
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(first.Fd(), -1);
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(first.Mac(), zero, 6), 0);
    // The same number shows that the descriptor was handed over, not duplicated or opened anew.
    EXPECT_EQ(second.Fd(), fd);
    EXPECT_EQ(second.ConnectionName(), "qmfirst");
    EXPECT_TRUE(second.Configured());
    EXPECT_EQ(std::memcmp(second.Mac(), mac, 6), 0);
    // The upper-case name must still find qmfirst, so the lookup ignores case.
    EXPECT_TRUE(qm::AdapterHasIPv4("QMFIRST", "10.81.0.1"));
  }));
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", "dev", "qmsecond"}).ok());
  EXPECT_FALSE(lab.Ip(ns, {"link", "show", "dev", "qmfirst"}).ok());  // gone with `second` at scope end
}

namespace {

// Runs TapAdapter::Open in a child whose mount namespace shows `devNet` in place of /dev/net, and returns the
// error text (or "opened").
std::string OpenWithDevNet(const std::function<bool(const std::string&)>& prepare) {
  // The pipe carries the result, because the child's namespaces and memory are lost to the parent
  // when it exits.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::string text;
    // The order matters. The child first gets its own namespaces, then makes its mounts private,
    // and only then covers /dev/net; with shared propagation the tmpfs could otherwise appear on
    // the host too. The new network namespace also keeps the interface name from colliding with an
    // existing one.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0 || !prepare("/dev/net")) {
      text = "setup failed";
    } else {
      qm::TapAdapter tap;
      std::string err;
      text = tap.Open("Quelmora", &err) ? "opened" : err;
    }
    ssize_t w = write(pipeFds[1], text.data(), text.size());
    // Leaves without running the exit handlers and static destructors inherited from the test
    // process.
    _exit(w < 0 ? 1 : 0);
  }
  // The parent has to drop its own write end, or the read loop would never reach end of file.
  close(pipeFds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  // Reaps the child; its status is not needed. A child that dies before writing yields an empty
  // text, which matches none of the expected results.
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

TEST(TapAdapter, MissingOrBrokenDeviceNode) {
  QM_SKIP_UNLESS_NETNS();
  // No /dev/net/tun at all: the driver is missing.
  EXPECT_EQ(OpenWithDevNet([](const std::string&) { return true; }),
            "内置 TAP 驱动缺失（/dev/net/tun 不存在或不完整），请重新安装客户端");
  // Something that opens but is no TUN device: the attach fails with the device's error (ENOTTY).
  EXPECT_EQ(OpenWithDevNet([](const std::string& dir) {
              int fd = open((dir + "/tun").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
              if (fd < 0) return false;
              close(fd);
              return true;
            }),
            "打开 TAP 设备失败（错误码 25）");
  // The real device in a fresh network namespace opens.
  EXPECT_EQ(OpenWithDevNet([](const std::string& dir) {
              // The tmpfs was mounted without nodev, so this node can be opened as a device.
              return mknod((dir + "/tun").c_str(), S_IFCHR | 0600, makedev(10, 200)) == 0;
            }),
            "opened");
}

TEST(TapAdapter, FailingIpIsReportedUnlessTheAddressArrived) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string ns = QuietNamespace(lab, "i");
  // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in place.
  char dir[] = "/tmp/qmipXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Stand-ins for `ip`: one that always fails, one that does the work and still exits 2.
  const std::string failing = std::string(dir) + "/ip-fails";
  const std::string lateOk = std::string(dir) + "/ip-late";
  // The path of the real `ip` is looked up here, before the override is set below, so the second
  // script runs the real program and not itself.
  for (const auto& [path, body] : {std::pair{failing, std::string("exit 1\n")},
                                   std::pair{lateOk, platform::ProgramPath("ip") + " \"$@\"\nexit 2\n"}}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\n%s", body.c_str());
    std::fclose(f);
    chmod(path.c_str(), 0700);
  }
  LogCapture log;
  ASSERT_TRUE(lab.RunIn(ns, [&] {
    qm::TapAdapter tap;
    std::string err;
    ASSERT_TRUE(tap.Open("qmtap2", &err)) << err;
    // The override applies to the whole process. Only EXPECT checks stand between here and
    // unsetenv, so a failed check cannot skip the reset and affect later tests.
    setenv("QUELMORA_PROGRAM_IP", failing.c_str(), 1);
    EXPECT_FALSE(tap.SetAddress("10.147.20.7", 24, &err));
    EXPECT_EQ(err, "配置网卡地址失败（ip 退出码 1），需管理员权限");
    EXPECT_FALSE(tap.Configured());
    setenv("QUELMORA_PROGRAM_IP", lateOk.c_str(), 1);
    // The script exits 2 although the address is in place. SetAddress must go by the address found
    // on the interface, not by the exit code alone.
    EXPECT_TRUE(tap.SetAddress("10.147.20.7", 24, &err)) << err;
    EXPECT_TRUE(tap.Configured());
    unsetenv("QUELMORA_PROGRAM_IP");
  }));
  EXPECT_TRUE(log.Has("网卡地址已是 10.147.20.7/24，跳过重复配置"));
  // This is the wording logged after a normal configuration; neither attempt may claim it.
  EXPECT_FALSE(log.Has("网卡地址已设置"));
  unlink(failing.c_str());
  unlink(lateOk.c_str());
  rmdir(dir);
}
