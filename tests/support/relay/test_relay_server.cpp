// The relay server double: header parsing, registration table, envelope delivery and endpoint answers.
#include "tests/support/relay/test_relay_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qmtest {
namespace {

// Runs a UDP relay on one IPv4 socket: a background thread receives datagrams, checks a fixed
// 24-byte header and then stores a registration, answers an endpoint query or forwards an envelope
// to the endpoint that registered the destination address. Start binds the socket and launches the
// thread; Stop joins it before closing the socket. The receive thread and the test's own calls
// share the registration table, the counters and the queue of delayed envelopes under one mutex.
// Sending from the test side needs a started relay, since the sends go out through that same
// socket.
constexpr size_t kHeader = 24;
constexpr uint8_t kEnvelope = 4, kRegister = 5, kBackPressure = 12, kObserved = 13;

// Turns a five-byte node address into the ten lower-case hex digits used as the table key, so
// bytes 0a 00 1f 00 02 become "0a001f0002"; the eleventh buffer byte holds the terminator.
std::string Hex5(const uint8_t* p) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4]);
  return buf;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A header of our own making: magic "QM", version 1, little-endian fields.
std::vector<uint8_t> Header(uint8_t type, uint16_t network, const uint8_t* dest, uint16_t length, uint16_t flags) {
  // Starting from zeros leaves the source (bytes 6 to 10) and bytes 16 to 19 at zero. The caller
  // must append exactly `length` payload bytes.
  std::vector<uint8_t> h(kHeader, 0);
  h[0] = 'Q';
  h[1] = 'M';
  h[2] = 1;
  h[3] = type;
  Put16(&h[4], network);
  // Source: the relay has no node address; zero bytes.
  std::memcpy(&h[11], dest, 5);
  Put16(&h[20], length);
  Put16(&h[22], flags);
  return h;
}

std::string EndpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

TestRelayServer::~TestRelayServer() { Stop(); }

bool TestRelayServer::Start(const std::string& bindIp, uint16_t port, std::string* error) {
  // Ends an earlier run first, so a relay can be started again. Registrations and counters survive
  // that, because Stop clears only the held envelopes.
  Stop();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd_ < 0 || inet_pton(AF_INET, bindIp.c_str(), &addr.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = std::string("relay bind failed: ") + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port; reading the bound address back makes port_ the real
  // one.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  bindIp_ = bindIp;
  // Must be set before the thread starts, or Serve could see false and return at once.
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TestRelayServer::Stop() {
  // The exchange makes a second Stop, or one without a successful Start, do nothing.
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();  // the thread polls in short slices
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();  // a dead relay delivers nothing it still held
  }
  // Closed only after the join, because Serve uses fd_ without the mutex while it polls and
  // receives.
  close(fd_);
  fd_ = -1;
}

void TestRelayServer::Serve() {
  uint8_t buf[65536];
  while (running_) {
    DeliverDue();
    int waitMs = 50;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!held_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due -
                                                                          std::chrono::steady_clock::now());
        // Waits at most 50 ms, so Stop is noticed soon, and less when the front envelope is due
        // earlier: 30 ms left gives 30, 80 gives 50, an overdue one gives 0.
        waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(waitMs, left.count())));
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sin_family != AF_INET) continue;
    Handle(buf, static_cast<size_t>(n), from);
  }
}

void TestRelayServer::Handle(const uint8_t* d, size_t n, const sockaddr_in& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.received;
  // The size test comes first so that the later reads stay inside the datagram. A length field of
  // 10 needs at least 34 bytes; extra trailing bytes are accepted but not forwarded.
  if (n < kHeader || d[0] != 'Q' || d[1] != 'M' || d[2] != 1 || kHeader + Get16(&d[20]) > n) {
    ++counters_.malformed;
    return;
  }
  const Mode mode = mode_;
  if (mode == Mode::Silent) return;
  const uint8_t type = d[3];
  const uint16_t network = Get16(&d[4]);
  const uint8_t* source = &d[6];
  const uint16_t length = Get16(&d[20]);
  const uint16_t flags = Get16(&d[22]);
  const uint8_t* payload = d + kHeader;

  if (type == kRegister) {
    // Refuse ignores registrations and envelopes yet still answers endpoint queries, unlike
    // Silent, which answers nothing.
    if (mode == Mode::Refuse) return;
    ++counters_.registrations;
    std::string address = Hex5(source);
    // Keeps one entry per network and address: registering again replaces endpoint and token, so
    // later envelopes go to the newest endpoint.
    for (Entry& e : entries_) {
      if (e.reg.network == network && e.reg.address == address) {
        e.from = from;
        e.reg.endpoint = EndpointText(from);
        e.reg.token.assign(reinterpret_cast<const char*>(payload), length);
        return;
      }
    }
    Entry e;
    e.reg.network = network;
    e.reg.address = address;
    e.reg.endpoint = EndpointText(from);
    e.reg.token.assign(reinterpret_cast<const char*>(payload), length);
    e.from = from;
    entries_.push_back(e);
    return;
  }
  if (type == kObserved && (flags & 8)) {
    // Answer from this socket: address big-endian, port little-endian, to the requester's network number.
    std::vector<uint8_t> out = Header(kObserved, network, source, 6, 0);
    uint8_t body[6];
    std::memcpy(body, &from.sin_addr.s_addr, 4);  // already network (big-endian) order
    Put16(body + 4, ntohs(from.sin_port));
    out.insert(out.end(), body, body + 6);
    sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    ++counters_.queriesAnswered;
    return;
  }
  if (type == kEnvelope) {
    if (mode == Mode::Refuse) return;
    std::string dest = Hex5(&d[11]);
    for (const Entry& e : entries_) {
      if (e.reg.network == network && e.reg.address == dest) {
        // A delayed envelope is copied because `d` points into Serve's receive buffer, which the
        // next datagram overwrites. Its target is fixed now, so a later registration does not
        // redirect it, and it counts as forwarded as soon as it is queued.
        if (forwardDelayMs_ > 0) {
          held_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(forwardDelayMs_.load()),
                           std::vector<uint8_t>(d, d + kHeader + length), e.from});
        } else {
          sendto(fd_, d, kHeader + length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&e.from), sizeof e.from);
        }
        ++counters_.envelopesForwarded;
        return;
      }
    }
    ++counters_.envelopesUndeliverable;
  }
}

void TestRelayServer::DeliverDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Only the front is examined, so held envelopes leave in the order they were queued.
  while (!held_.empty() && held_.front().due <= now) {
    const Held& h = held_.front();
    sendto(fd_, h.datagram.data(), h.datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&h.to),
           sizeof h.to);
    held_.pop_front();
  }
}

int TestRelayServer::SendBackPressure(uint32_t bitsPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  int sent = 0;
  for (const Entry& e : entries_) {
    uint8_t dest[5];
    // Reverses Hex5, two digits per byte; stored addresses come only from there, so the parse
    // finds valid hex.
    for (int i = 0; i < 5; ++i) dest[i] = static_cast<uint8_t>(std::stoi(e.reg.address.substr(2 * i, 2), nullptr, 16));
    std::vector<uint8_t> out = Header(kBackPressure, e.reg.network, dest, 4, 0);
    // The rate goes out little-endian: 1000000 (0x000F4240) becomes 40 42 0f 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bitsPerSecond >> (8 * i)));
    if (sendto(fd_, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&e.from),
               sizeof e.from) == static_cast<ssize_t>(out.size()))
      ++sent;
  }
  return sent;
}

// Sends the bytes as given, without a header check, from the relay's own port, so a test can also
// deliver malformed datagrams.
bool TestRelayServer::SendRaw(const std::vector<uint8_t>& datagram, const std::string& toIp, uint16_t toPort) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(toPort);
  if (fd_ < 0 || inet_pton(AF_INET, toIp.c_str(), &to.sin_addr) != 1) return false;
  return sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(datagram.size());
}

std::vector<TestRelayServer::Registration> TestRelayServer::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Registration> out;
  for (const Entry& e : entries_) out.push_back(e.reg);
  return out;
}

TestRelayServer::Counters TestRelayServer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool TestRelayServer::WaitForRegistration(const std::string& address, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Checks at least once, even with a zero time-out, and matches the address in any network. The
  // mutex is free during the sleep, which lets the receive thread add the entry.
  do {
    for (const Registration& r : Registrations()) {
      if (r.address == address) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace qmtest
