// The test NAT-PMP gateway: one UDP socket, a poll loop woken by an eventfd on stop, answers built from the
// request and the configured behaviour.
#include "tests/support/natpmp/test_natpmp_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmtest {
namespace {

// Answers NAT-PMP requests on a UDP socket as a test asks. Start binds the socket, notes its port
// and starts a thread in Serve, which records each datagram, takes a copy of the current behaviour
// and replies from it. Stop wakes that thread, joins it and closes both descriptors. The behaviour
// and the request records are shared with the test's threads under one mutex, so answers can be
// changed while the gateway runs.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

}  // namespace

int BindUdp(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TestNatPmpGateway::~TestNatPmpGateway() { Stop(); }

bool TestNatPmpGateway::Start(uint32_t address, uint16_t port, const NatPmpGatewayBehaviour& behaviour,
                              std::string* error) {
  Stop();
  fd_ = BindUdp(address, port);
  if (fd_ < 0) {
    if (error) *error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  // With port 0 the kernel picks the port, so the bound address is read back before the thread
  // starts.
  port_ = ntohs(bound.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SetBehaviour(behaviour);
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TestNatPmpGateway::Stop() {
  if (thread_.joinable()) {
    // The flag goes down before the wake, so the woken loop sees it and ends. The descriptors are
    // closed only after the join, when Serve can no longer poll them.
    running_ = false;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The loop also polls with a short time-out, so a failed wake only delays the stop.
    }
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

void TestNatPmpGateway::SetBehaviour(const NatPmpGatewayBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<NatPmpRequestRecord> TestNatPmpGateway::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestNatPmpGateway::Serve() {
  while (running_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN)) continue;
    uint8_t in[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    NatPmpGatewayBehaviour b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({std::vector<uint8_t>(in, in + n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
      b = behaviour_;
    }
    // The request is already recorded here, so a test can count requests that a silent gateway
    // ignores.
    if (b.silent || in[0] != 0) continue;
    uint8_t out[16] = {};
    size_t outLen = 0;
    const uint32_t epoch = 4242;
    if (n >= 2 && in[1] == 0) {
      out[1] = 128;
      Put16(out + 2, b.publicResult);
      Put32(out + 4, epoch);
      Put32(out + 8, b.publicIp);
      outLen = 12;
    } else if (n >= 12 && in[1] == 1) {
      out[1] = 129;
      Put16(out + 2, b.mappingResult);
      Put32(out + 4, epoch);
      uint16_t internal = Get16(in + 4);
      Put16(out + 8, internal);
      // Zero echoes the request: a mapping for internal port 5000 with externalPort 0 is answered
      // with external port 5000.
      Put16(out + 10, b.externalPort ? b.externalPort : internal);
      Put32(out + 12, b.grantedLifetime ? b.grantedLifetime : Get32(in + 8));
      outLen = std::min<size_t>(16, b.mappingAnswerBytes);
    } else {
      continue;
    }
    // The answer still goes to the requester, only its source address differs. A forging socket
    // stays the caller's to close.
    int sender = b.forgeFromFd >= 0 ? b.forgeFromFd : fd_;
    sendto(sender, out, outLen, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

}  // namespace qmtest
