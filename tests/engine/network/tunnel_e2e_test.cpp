// Two members in network namespaces carry IPv4 through the tunnel: their TAP interfaces get the overlay address
// and routes, ping and a TCP transfer work between the overlay addresses, the first packet waits for the
// handshake, ARP answers carry the derived MAC, the underlay sees only sealed datagrams, a restarted member
// resumes without reusing counters, a blocked direct path makes the link time out, and bulk TCP arrives intact
// with the adapter offloads on, off by the switch, and turned off under a running member.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/crypto/crypto_primitives.h"
#include "engine/json/json_value.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"

namespace {

constexpr const char* kNetworkId = "8056c2e21c000001";
constexpr const char* kRoute = "10.200.0.0/16";

using qmtest::ReadText;
using qmtest::WaitFor;

// Every frame seen on one interface of a namespace, from a packet socket opened inside it.
class UnderlayCapture {
 public:
  bool Start(qmtest::NetnsLab& lab, const std::string& ns, const std::string& ifname) {
    lab.RunIn(ns, [&] {
      fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd_ < 0) return;
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
      if (sll.sll_ifindex == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ < 0) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  ~UnderlayCapture() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  void Loop() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> frames_;
};

struct UdpDatagram {
  uint32_t source = 0, destination = 0;
  std::vector<uint8_t> payload;
};

// The UDP datagrams of Ethernet frames between two underlay addresses, in either direction.
void SplitUnderlay(const std::vector<std::vector<uint8_t>>& frames, uint32_t x, uint32_t y,
                   std::vector<UdpDatagram>& udp, int& otherBetween) {
  for (const auto& f : frames) {
    if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) continue;
    const uint8_t* ip = f.data() + 14;
    size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    uint32_t s = ntohl(*reinterpret_cast<const uint32_t*>(ip + 12));
    uint32_t d = ntohl(*reinterpret_cast<const uint32_t*>(ip + 16));
    if (!((s == x && d == y) || (s == y && d == x))) continue;
    if (ip[9] != 17 || f.size() < 14 + ihl + 8) {
      ++otherBetween;
      continue;
    }
    // A segmented send shows up here as one packet holding its datagrams back to back (each engine datagram is
    // its 24-byte header and the payload length it states); anything that does not walk that way stays whole.
    size_t at = 14 + ihl + 8;
    while (at < f.size()) {
      size_t length = f.size() - at;
      if (length >= 24 && f[at] == 'Q' && f[at + 1] == 'M') {
        const size_t stated = 24 + static_cast<size_t>(f[at + 20] | (f[at + 21] << 8));
        if (stated <= length) length = stated;
      }
      UdpDatagram u;
      u.source = s;
      u.destination = d;
      u.payload.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + length));
      udp.push_back(std::move(u));
      at += length;
    }
  }
}

uint32_t Ipv4Of(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_NETNS();
    std::string err;
    ctl_ = lab_.AddNamespace("ctl", &err);
    ASSERT_FALSE(ctl_.empty()) << err;
    a_ = lab_.AddNamespace("a", &err);
    ASSERT_FALSE(a_.empty()) << err;
    b_ = lab_.AddNamespace("b", &err);
    ASSERT_FALSE(b_.empty()) << err;
    ASSERT_TRUE(lab_.AddBridge("br0", &err)) << err;
    ASSERT_TRUE(lab_.ConnectToBridge(ctl_, "eth0", "10.77.0.1/24", "br0", &err)) << err;
    ASSERT_TRUE(lab_.ConnectToBridge(a_, "eth0", "10.77.0.2/24", "br0", &err)) << err;
    ASSERT_TRUE(lab_.ConnectToBridge(b_, "eth0", "10.77.0.3/24", "br0", &err)) << err;

    qmtest::TestNetwork net;
    net.id = kNetworkId;
    net.name = "e2e";
    net.routes = {kRoute};
    controller_.SetNetwork(net);
    bool started = false;
    lab_.RunIn(ctl_, [&] {
      qmtest::TestController::Options options;
      options.bindAddress = "10.77.0.1";
      started = controller_.Start(options, &err);
    });
    ASSERT_TRUE(started) << err;
    url_ = "http://10.77.0.1:" + std::to_string(controller_.Port());

    char tmpl[] = "/tmp/qm-tunnel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    memberA_.reset();
    memberB_.reset();
    // A sanitizer build of the members reports on their standard error.
    for (const char* tag : {"a", "b"}) {
      EXPECT_EQ(ReadText(dir_ + "/" + tag + ".out").find("Sanitizer"), std::string::npos)
          << ReadText(dir_ + "/" + tag + ".out");
    }
    lab_.Teardown();
    controller_.Stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)!system(cmd.c_str());
    }
  }

  std::shared_ptr<qmtest::NsProcess> StartMember(const std::string& ns, const std::string& tag,
                                                 const std::vector<std::string>& env = {}) {
    const std::string data = dir_ + "/" + tag;
    std::vector<std::string> args = {"--data", data, "--controller", url_, "--network", kNetworkId,
                                     "--name", tag, "--status", dir_ + "/" + tag + ".status",
                                     "--log", dir_ + "/" + tag + ".log", "--no-natpmp"};
    return lab_.Spawn(ns, QM_MEMBER_HOST, args, dir_ + "/" + tag + ".out", env);
  }

  std::string Log(const std::string& tag) { return ReadText(dir_ + "/" + tag + ".log"); }

  // The overlay address the controller gave the member named tag, once it joined.
  std::string OverlayIp(const std::string& tag) {
    for (const auto& m : controller_.Members(kNetworkId)) {
      if (m.name == tag) return m.ip;
    }
    return {};
  }
  std::string AddressOf(const std::string& tag) {
    for (const auto& m : controller_.Members(kNetworkId)) {
      if (m.name == tag) return m.address;
    }
    return {};
  }

  // Whether the member named tag lists the member named other with a candidate endpoint in its status document.
  bool KnowsEndpointOf(const std::string& tag, const std::string& other) {
    const std::string address = AddressOf(other);
    qm::JsonValue doc;
    if (address.empty() || !qm::ParseJson(ReadText(dir_ + "/" + tag + ".status"), doc)) return false;
    for (const auto& net : doc.Get("networks").items) {
      for (const auto& m : net.Get("members").items) {
        if (m.Get("address").AsString() == address && !m.Get("candidate").AsString().empty()) return true;
      }
    }
    return false;
  }

  bool TapHasAddress(const std::string& ns, const std::string& ip) {
    qmtest::CommandResult r = lab_.Ip(ns, {"-4", "addr", "show", "dev", "Quelmora"});
    return r.ok() && r.output.find("inet " + ip + "/24") != std::string::npos;
  }

  bool Ping(const std::string& ns, const std::string& ip, int count, int waitSeconds) {
    qmtest::CommandResult r = lab_.Exec(ns, "ping", {"-n", "-c", std::to_string(count), "-W",
                                                     std::to_string(waitSeconds), ip},
                                        (count * waitSeconds + 5) * 1000);
    last_ = r.output;
    return r.ok();
  }

  void StartBoth(const std::vector<std::string>& envA = {}, const std::vector<std::string>& envB = {}) {
    memberA_ = StartMember(a_, "a", envA);
    memberB_ = StartMember(b_, "b", envB);
    ASSERT_TRUE(memberA_ && memberB_);
    ASSERT_TRUE(WaitFor(20000, [&] { return !OverlayIp("a").empty() && !OverlayIp("b").empty(); }))
        << ReadText(dir_ + "/a.out") << ReadText(dir_ + "/b.out");
    ipA_ = OverlayIp("a");
    ipB_ = OverlayIp("b");
    ASSERT_TRUE(WaitFor(20000, [&] { return TapHasAddress(a_, ipA_) && TapHasAddress(b_, ipB_); }))
        << Log("a") << Log("b");
    // The member lists of the heartbeats bring each member the other's endpoints.
    ASSERT_TRUE(WaitFor(20000, [&] { return KnowsEndpointOf("a", "b") && KnowsEndpointOf("b", "a"); }))
        << Log("a") << Log("b");
  }

  // `ethtool -k` of the adapter in the namespace: whether TCP segmentation offload is on.
  bool TsoOn(const std::string& ns) {
    qmtest::CommandResult r = lab_.Exec(ns, "ethtool", {"-k", "Quelmora"});
    return r.ok() && r.output.find("tcp-segmentation-offload: on") != std::string::npos;
  }
  // Packets the adapter in the namespace counted in one direction ("tx": read by the member, "rx": written by it).
  uint64_t TapPackets(const std::string& ns, const char* direction) {
    qmtest::CommandResult r = lab_.Exec(ns, "cat", {std::string("/sys/class/net/Quelmora/statistics/") +
                                                    direction + "_packets"});
    return r.ok() ? std::stoull(r.output) : 0;
  }

  // Sends `total` pseudo-random bytes over TCP from namespace `from` to port 5202 of `toIp` in namespace `to`;
  // the SHA-256 of what was sent and of what arrived, in hex (empty when the transfer failed).
  std::pair<std::string, std::string> TransferSha(const std::string& from, const std::string& to,
                                                  const std::string& toIp, size_t total) {
    std::vector<uint8_t> data(total);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ total;
    for (size_t i = 0; i < total; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data[i] = static_cast<uint8_t>(x);
    }
    auto hex = [](const uint8_t* p, size_t n) {
      uint8_t digest[32];
      if (!qm::Sha256(p, n, digest)) return std::string();
      std::string out;
      char b[3];
      for (uint8_t d : digest) {
        std::snprintf(b, sizeof b, "%02x", d);
        out += b;
      }
      return out;
    };
    const uint32_t address = Ipv4Of(toIp.c_str());
    int listener = -1;
    lab_.RunIn(to, [&] {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(5202);
      sin.sin_addr.s_addr = htonl(address);
      int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, 1) != 0) {
        close(listener);
        listener = -1;
      }
    });
    if (listener < 0) return {};
    std::vector<uint8_t> got;
    got.reserve(total);
    std::thread server([&] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0) break;
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      close(c);
    });
    lab_.RunIn(from, [&] {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(5202);
      sin.sin_addr.s_addr = htonl(address);
      if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        size_t sent = 0;
        while (sent < total) {
          ssize_t n = send(s, data.data() + sent, std::min<size_t>(1 << 16, total - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      close(s);
    });
    server.join();
    close(listener);
    return {hex(data.data(), data.size()), hex(got.data(), got.size())};
  }

  qmtest::NetnsLab lab_;
  qmtest::TestController controller_;
  std::string ctl_, a_, b_, url_, dir_, ipA_, ipB_, last_;
  std::shared_ptr<qmtest::NsProcess> memberA_, memberB_;
};

TEST_F(TunnelE2E, MembersCarryTrafficThroughSealedTunnels) {
  UnderlayCapture capture;
  ASSERT_TRUE(capture.Start(lab_, a_, "eth0"));
  StartBoth();

  // The adapter carries the network's route as well.
  qmtest::CommandResult routes = lab_.Ip(a_, {"-4", "route", "show", "dev", "Quelmora"});
  EXPECT_NE(routes.output.find(kRoute), std::string::npos) << routes.output;
  qmtest::CommandResult mtu = lab_.Ip(a_, {"link", "show", "dev", "Quelmora"});
  EXPECT_NE(mtu.output.find("mtu 1400"), std::string::npos) << mtu.output;

  // The very first packet to the member is held until the handshake completes and then delivered. The ARP request
  // before it starts the link too, so on a slow machine the handshake can be done before the first IPv4 frame is
  // read: then nothing needed holding, and that frame must have gone out only after the link was up.
  ASSERT_TRUE(Ping(a_, ipB_, 1, 5)) << last_ << Log("a");
  const std::string logA = Log("a");
  if (logA.find("暂存待握手完成补发") != std::string::npos) {
    EXPECT_NE(logA.find("链路就绪，补发暂存包"), std::string::npos) << logA;
  } else {
    const size_t linked = logA.find("建立加密直连");
    const size_t firstFrame = logA.find("TUN→ 隧道");
    ASSERT_NE(linked, std::string::npos) << logA;
    ASSERT_NE(firstFrame, std::string::npos) << logA;
    EXPECT_GT(firstFrame, linked) << logA;
    EXPECT_EQ(logA.find("对端会话未就绪"), std::string::npos) << logA;
  }
  EXPECT_TRUE(Ping(a_, ipB_, 3, 2)) << last_;
  EXPECT_TRUE(Ping(b_, ipA_, 3, 2)) << last_;

  // The ARP answer names B by its derived MAC.
  uint32_t b = Ipv4Of(ipB_.c_str());
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (b >> 8) & 0xFF, b & 0xFF);
  qmtest::CommandResult neigh = lab_.Ip(a_, {"neigh", "show", ipB_, "dev", "Quelmora"});
  EXPECT_NE(neigh.output.find(mac), std::string::npos) << neigh.output;

  // A TCP transfer between the overlay addresses.
  const size_t total = 4 << 20;
  int listener = -1;
  lab_.RunIn(b_, [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5201);
    sin.sin_addr.s_addr = htonl(b);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, 1) != 0) {
      close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);
  std::atomic<size_t> received{0};
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::vector<char> buf(65536);
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    close(c);
  });
  bool sentAll = false;
  lab_.RunIn(a_, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5201);
    sin.sin_addr.s_addr = htonl(b);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
      std::vector<char> chunk(65536, 'q');
      size_t sent = 0;
      while (sent < total) {
        ssize_t n = send(s, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      sentAll = sent == total;
    }
    close(s);
  });
  server.join();
  close(listener);
  EXPECT_TRUE(sentAll);
  EXPECT_EQ(received.load(), total);

  // On the underlay between the two members only UDP datagrams of the engine pass, data sealed.
  std::vector<UdpDatagram> udp;
  int other = 0;
  SplitUnderlay(capture.Frames(), Ipv4Of("10.77.0.2"), Ipv4Of("10.77.0.3"), udp, other);
  EXPECT_EQ(other, 0);
  size_t data = 0;
  for (const auto& u : udp) {
    ASSERT_GE(u.payload.size(), 24u);
    EXPECT_EQ(u.payload[0], 'Q');
    EXPECT_EQ(u.payload[1], 'M');
    EXPECT_EQ(u.payload[2], 1);
    if (u.payload[3] == 3) {
      ++data;
      EXPECT_EQ(u.payload[22], 1);  // sealed
    }
  }
  // The receiver's byte count already proves delivery; this proves the bytes crossed the underlay sealed. The
  // capture socket can lose frames on a loaded machine, so half of what the transfer needs is enough.
  EXPECT_GT(data, total / 1500 / 2);
}

TEST_F(TunnelE2E, RestartedMemberResumesWithoutCounterReuse) {
  StartBoth();
  ASSERT_TRUE(Ping(a_, ipB_, 2, 5)) << last_ << Log("a");

  // Counters A used before and after its restart, read from A's sealed datagrams on the underlay.
  UnderlayCapture capture;
  ASSERT_TRUE(capture.Start(lab_, a_, "eth0"));
  ASSERT_TRUE(Ping(a_, ipB_, 3, 2)) << last_;
  auto countersFromA = [&](size_t from) {
    std::vector<uint32_t> out;
    std::vector<UdpDatagram> udp;
    int other = 0;
    auto frames = capture.Frames();
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(std::min(from, frames.size())));
    SplitUnderlay(frames, Ipv4Of("10.77.0.2"), Ipv4Of("10.77.0.3"), udp, other);
    for (const auto& u : udp) {
      if (u.source != Ipv4Of("10.77.0.2") || u.payload.size() < 24 || !(u.payload[22] & 1)) continue;
      uint32_t c;
      std::memcpy(&c, u.payload.data() + 16, 4);
      out.push_back(le32toh(c));
    }
    return out;
  };
  std::vector<uint32_t> before = countersFromA(0);
  ASSERT_FALSE(before.empty());
  const size_t mark = capture.Frames().size();

  EXPECT_EQ(memberA_->Stop(), 0);
  memberA_ = StartMember(a_, "a");
  ASSERT_TRUE(memberA_);
  ASSERT_TRUE(WaitFor(20000, [&] { return TapHasAddress(a_, ipA_); })) << Log("a");
  ASSERT_TRUE(Ping(a_, ipB_, 2, 5)) << last_ << Log("a");
  std::vector<uint32_t> after = countersFromA(mark);
  ASSERT_FALSE(after.empty());
  uint32_t highestBefore = 0;
  for (uint32_t c : before) highestBefore = std::max(highestBefore, c);
  for (uint32_t c : after) EXPECT_GT(c, highestBefore);
  EXPECT_EQ(Log("b").find("重放窗口丢弃"), std::string::npos);
}

TEST_F(TunnelE2E, BlockedDirectPathTimesOut) {
  StartBoth();
  ASSERT_TRUE(Ping(a_, ipB_, 2, 5)) << last_ << Log("a");
  std::string err;
  ASSERT_TRUE(lab_.DropPath(a_, "10.77.0.3", &err)) << err;
  // Without a relay the silent member is reset to handshaking once 12 s passed without anything from it.
  EXPECT_TRUE(WaitFor(20000, [&] { return Log("a").find("超时") != std::string::npos; })) << Log("a");
  const std::string logA = Log("a");
  EXPECT_NE(logA.find("对端 " + ipB_ + " 超时"), std::string::npos) << logA;
  EXPECT_NE(logA.find("会话重置"), std::string::npos) << logA;
  EXPECT_FALSE(Ping(a_, ipB_, 1, 2));
  ASSERT_TRUE(lab_.ClearRules(a_));
  EXPECT_TRUE(WaitFor(15000, [&] { return Ping(a_, ipB_, 1, 1); })) << Log("a");
}

constexpr size_t kBulkBytes = 20 << 20;

TEST_F(TunnelE2E, BulkTcpArrivesIntactWithTheAdapterOffloads) {
  StartBoth();
  ASSERT_TRUE(TsoOn(a_) && TsoOn(b_)) << lab_.Exec(a_, "ethtool", {"-k", "Quelmora"}).output;
  ASSERT_TRUE(Ping(a_, ipB_, 2, 5)) << last_ << Log("a");
  const uint64_t readBefore = TapPackets(a_, "tx");
  const uint64_t writtenBefore = TapPackets(b_, "rx");
  auto [sent, received] = TransferSha(a_, b_, ipB_, kBulkBytes);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent, received);
  // The sender's stack handed over super-frames and the receiver got runs of segments in single writes: both
  // adapters counted far fewer packets than the wire-sized segments the transfer took.
  const uint64_t segments = kBulkBytes / 1348;
  EXPECT_LT(TapPackets(a_, "tx") - readBefore, segments / 4);
  EXPECT_LT(TapPackets(b_, "rx") - writtenBefore, segments / 4);
  // And the other way round, with a ping through the same tunnel afterwards.
  auto [back, backReceived] = TransferSha(b_, a_, ipA_, kBulkBytes / 4);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back, backReceived);
  EXPECT_TRUE(Ping(a_, ipB_, 2, 2)) << last_;
  EXPECT_EQ(Log("a").find("无法分段"), std::string::npos) << Log("a");
}

TEST_F(TunnelE2E, PlainFramesWorkWhenTheOffloadsAreOffOrTakenAway) {
  // A without offloads by the switch; B with them at first, until they are switched off on its running device.
  StartBoth({"QUELMORA_TAP_OFFLOAD=0"}, {});
  EXPECT_FALSE(TsoOn(a_));
  ASSERT_TRUE(TsoOn(b_));
  ASSERT_TRUE(Ping(a_, ipB_, 2, 5)) << last_ << Log("a");
  auto [sent, received] = TransferSha(a_, b_, ipB_, kBulkBytes / 2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent, received);
  auto [back, backReceived] = TransferSha(b_, a_, ipA_, kBulkBytes / 2);
  EXPECT_EQ(back, backReceived);

  qmtest::CommandResult off = lab_.Exec(b_, "ethtool", {"-K", "Quelmora", "tso", "off", "tx", "off"});
  ASSERT_TRUE(off.ok()) << off.output;
  EXPECT_FALSE(TsoOn(b_));
  auto [again, againReceived] = TransferSha(b_, a_, ipA_, kBulkBytes / 2);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again, againReceived);
  auto [toB, toBReceived] = TransferSha(a_, b_, ipB_, kBulkBytes / 2);
  EXPECT_EQ(toB, toBReceived);
  EXPECT_TRUE(Ping(b_, ipA_, 2, 2)) << last_;
}

}  // namespace
