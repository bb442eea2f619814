// The relay double against raw UDP clients: registration, envelope delivery, endpoint answers in their mixed byte
// orders, back-pressure, and the refuse / silent / stopped behaviours.
#include "tests/support/relay/test_relay_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/common/loopback_udp.h"

using qmtest::TestRelayServer;

namespace {

// Exercises the relay double over real loopback sockets, with Client playing a member that builds
// its datagrams byte by byte and reads back what reaches its socket. Each test starts its own
// relay on an ephemeral port and then walks one or two clients through registering, sending and
// receiving. The relay serves on its own thread, so a test has to wait for a registration or an
// answer before it looks at the relay's lists and counters.
struct Client {
  int fd = -1;
  uint16_t port = 0;
  uint8_t address[5];
  Client(uint8_t tag) {
    fd = qmtest::BindLoopbackUdp(port);
    for (int i = 0; i < 5; ++i) address[i] = static_cast<uint8_t>(tag + i);
  }
  ~Client() { close(fd); }
  std::string AddressText() const {
    char b[11];
    // Ten hex digits and the terminating zero fill the 11 bytes; tag 0x10 gives "1011121314", the
    // text form that WaitForRegistration compares.
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3], address[4]);
    return b;
  }
  std::vector<uint8_t> Packet(uint8_t type, uint16_t network, const uint8_t* dest, const std::string& payload,
                              uint16_t flags) const {
    // Bytes the code does not set stay zero, among them 11 to 15 when dest is null. Two-byte
    // fields are little-endian: network 7 becomes 07 00, and a 5-byte payload puts 05 00 at offset
    // 20.
    std::vector<uint8_t> p(24, 0);
    p[0] = 'Q';
    p[1] = 'M';
    p[2] = 1;
    p[3] = type;
    p[4] = static_cast<uint8_t>(network);
    p[5] = static_cast<uint8_t>(network >> 8);
    std::memcpy(&p[6], address, 5);
    if (dest) std::memcpy(&p[11], dest, 5);
    p[20] = static_cast<uint8_t>(payload.size());
    p[21] = static_cast<uint8_t>(payload.size() >> 8);
    p[22] = static_cast<uint8_t>(flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }
  void Send(const std::vector<uint8_t>& p, uint16_t toPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within timeoutMs and the port it came from; empty on time-out.
  std::vector<uint8_t> Receive(int timeoutMs, uint16_t* fromPort = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    // A time-out and a poll error both come back as an empty vector.
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

}  // namespace

TEST(TestRelayServer, RegistersForwardsAndAnswers) {
  TestRelayServer relay;
  ASSERT_TRUE(relay.Start());
  Client a(0x10), b(0x20);
  a.Send(a.Packet(5, 7, nullptr, "tok-a", 0), relay.port());
  b.Send(b.Packet(5, 7, nullptr, "", 0), relay.port());
  ASSERT_TRUE(relay.WaitForRegistration(a.AddressText(), 2000));
  ASSERT_TRUE(relay.WaitForRegistration(b.AddressText(), 2000));
  auto regs = relay.Registrations();
  ASSERT_EQ(regs.size(), 2u);
  // Index 0 is a because its registration was sent first.
  EXPECT_EQ(regs[0].token, "tok-a");
  EXPECT_EQ(regs[0].network, 7);
  EXPECT_EQ(regs[0].endpoint, "127.0.0.1:" + std::to_string(a.port));

  // An envelope for b reaches b unchanged, from the relay's own port.
  std::vector<uint8_t> env = a.Packet(4, 7, b.address, "inner-datagram", 2);
  a.Send(env, relay.port());
  uint16_t from = 0;
  EXPECT_EQ(b.Receive(2000, &from), env);
  EXPECT_EQ(from, relay.port());

  // Same member address in another network is not the same registration.
  a.Send(a.Packet(4, 8, b.address, "x", 2), relay.port());
  // Nobody registered b's address in network 8, so this envelope is the one counted as
  // undeliverable below.
  EXPECT_TRUE(b.Receive(200).empty());

  // Endpoint query: address big-endian, port little-endian, in the requester's network.
  a.Send(a.Packet(13, 7, nullptr, "tok-a", 8), relay.port());
  std::vector<uint8_t> ans = a.Receive(2000);
  // 24 header bytes, 4 of address and 2 of port.
  ASSERT_EQ(ans.size(), 30u);
  EXPECT_EQ(ans[3], 13);
  EXPECT_EQ(ans[4], 7);
  // The query set flag 8; the answer must come back with it cleared.
  EXPECT_EQ(ans[22] & 8, 0);
  EXPECT_EQ(std::memcmp(&ans[11], a.address, 5), 0);
  EXPECT_EQ((std::vector<uint8_t>(ans.begin() + 24, ans.begin() + 28)), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(ans[28] | ans[29] << 8, a.port);

  // The return value counts the members addressed, here a and b. 500000 is 0x0007a120, so the
  // payload bytes are 20 a1 07 00.
  EXPECT_EQ(relay.SendBackPressure(500000), 2);
  std::vector<uint8_t> bp = a.Receive(2000);
  ASSERT_EQ(bp.size(), 28u);
  EXPECT_EQ(bp[3], 12);
  EXPECT_EQ(bp[24] | bp[25] << 8 | bp[26] << 16 | bp[27] << 24, 500000);

  auto c = relay.counters();
  EXPECT_EQ(c.envelopesForwarded, 1u);
  EXPECT_EQ(c.envelopesUndeliverable, 1u);
  EXPECT_EQ(c.queriesAnswered, 1u);
}

TEST(TestRelayServer, RefuseSilentMalformedAndStopped) {
  TestRelayServer relay;
  ASSERT_TRUE(relay.Start());
  Client a(0x30);
  relay.SetMode(TestRelayServer::Mode::Refuse);
  a.Send(a.Packet(5, 1, nullptr, "", 0), relay.port());
  a.Send(a.Packet(13, 1, nullptr, "", 8), relay.port());
  // The query was sent after the registration, so its answer also shows that the registration has
  // been read, and the empty list below is not merely an early look.
  EXPECT_FALSE(a.Receive(2000).empty());  // refusing still answers endpoint queries
  EXPECT_TRUE(relay.Registrations().empty());

  relay.SetMode(TestRelayServer::Mode::Silent);
  a.Send(a.Packet(13, 1, nullptr, "", 8), relay.port());
  EXPECT_TRUE(a.Receive(300).empty());

  relay.SetMode(TestRelayServer::Mode::Forward);
  std::vector<uint8_t> shortLen = a.Packet(5, 1, nullptr, "abc", 0);
  // One payload byte is left (25 - 24) while the length field still says 3.
  shortLen.resize(25);  // the length field promises more than arrived
  a.Send(shortLen, relay.port());
  a.Send({'Q', 'M'}, relay.port());
  std::vector<uint8_t> badMagic = a.Packet(5, 1, nullptr, "", 0);
  badMagic[0] = 'X';
  a.Send(badMagic, relay.port());
  // Its answer marks the point where the three bad datagrams before it have been handled, so the
  // counter can be read.
  a.Send(a.Packet(13, 1, nullptr, "", 8), relay.port());
  EXPECT_FALSE(a.Receive(2000).empty());
  EXPECT_EQ(relay.counters().malformed, 3u);

  // Copied before Stop so that the last send does not depend on what port() returns afterwards.
  uint16_t port = relay.port();
  relay.Stop();
  a.Send(a.Packet(13, 1, nullptr, "", 8), port);
  EXPECT_TRUE(a.Receive(300).empty());
}

TEST(TestRelayServer, HeldEnvelopesArriveInOrderAfterTheDelay) {
  TestRelayServer relay;
  ASSERT_TRUE(relay.Start());
  relay.SetForwardDelayMs(150);
  Client a(0x10), b(0x20);
  a.Send(a.Packet(5, 7, nullptr, "", 0), relay.port());
  b.Send(b.Packet(5, 7, nullptr, "", 0), relay.port());
  ASSERT_TRUE(relay.WaitForRegistration(b.AddressText(), 2000));
  // Taken before the sends, so the measured time can only be longer than the relay's hold and a
  // slow machine cannot break the lower bound.
  const auto sent = std::chrono::steady_clock::now();
  a.Send(a.Packet(4, 7, b.address, "first", 2), relay.port());
  a.Send(a.Packet(4, 7, b.address, "second", 2), relay.port());
  EXPECT_TRUE(b.Receive(100).empty()) << "nothing before the delay";
  const std::vector<uint8_t> first = b.Receive(2000);
  const auto arrived = std::chrono::steady_clock::now();
  const std::vector<uint8_t> second = b.Receive(2000);
  // 24 header bytes plus "first" (5) and "second" (6).
  ASSERT_EQ(first.size(), 29u);
  ASSERT_EQ(second.size(), 30u);
  EXPECT_EQ(std::string(first.begin() + 24, first.end()), "first");
  EXPECT_EQ(std::string(second.begin() + 24, second.end()), "second");
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - sent).count(), 150);
}
