// NAT-PMP client: public-address request, then up to two UDP mapping requests, over a socket connected to the
// gateway with a 600 ms receive time-out per answer.
#include "engine/connectivity/nat_pmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/engine_log.h"
#include "platform/adapter_list.h"

namespace qm {
namespace {

constexpr uint8_t kOpPublicAddress = 0;
constexpr uint8_t kOpMapUdp = 1;
// An answer carries the request's opcode plus this bit, so a UDP mapping is answered with 129.
constexpr uint8_t kAnswerBit = 128;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

// One receive; a refusal of any answer with version 0 and a header is recorded in the result's error.
int ReceiveAnswer(int fd, uint8_t* buf, NatPmpResult* r) {
  ssize_t n;
  do {
    n = recv(fd, buf, kNatPmpReceiveBytes, 0);
  } while (n < 0 && errno == EINTR);
  // Returns -1 on a time-out or socket error. Short answers and other versions come back with
  // their length and no error text, so the caller must check length and version again before
  // reading fields.
  if (n < 12 || buf[0] != 0) return n < 0 ? -1 : static_cast<int>(n);
  uint16_t code = Be16(buf + 2);
  // The text remains even if a later attempt succeeds, so callers must go by `ok` and read the
  // error only when it is false.
  if (code != 0) r->error = "路由器拒绝（result=" + std::to_string(code) + "）";
  return static_cast<int>(n);
}

}  // namespace

// Every exit after the socket is opened must close it. Only the mapping answer decides `ok`; a
// failed public-address request merely leaves publicIp at 0.
NatPmpResult NatPmpMapUdp(uint16_t port, uint32_t lifetimeSec, const NatPmpOptions& options) {
  NatPmpResult r;
  if (port == 0) {
    r.error = "端口为 0";
    return r;
  }
  uint32_t gateway = options.gateway;
  if (gateway == 0 && !platform::DefaultGatewayIpv4(&gateway)) {
    r.error = "取不到默认网关";
    return r;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = "建 socket 失败";
    return r;
  }
  // Split into seconds and microseconds, since tv_usec must stay below one million: 600 ms becomes
  // 0 s and 600000 µs.
  timeval tv{kNatPmpReceiveTimeoutMs / 1000, (kNatPmpReceiveTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_port = htons(options.gatewayPort);
  gw.sin_addr.s_addr = htonl(gateway);
  // Connected: the kernel delivers only datagrams from the gateway's address and port.
  if (connect(fd, reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0) {
    close(fd);
    r.error = "建 socket 失败";
    return r;
  }
  uint8_t buf[kNatPmpReceiveBytes];

  const uint8_t publicRequest[2] = {0, kOpPublicAddress};
  if (send(fd, publicRequest, sizeof publicRequest, MSG_NOSIGNAL) == sizeof publicRequest) {
    int n = ReceiveAnswer(fd, buf, &r);
    // The size test comes first because bytes past the received length are not from this answer.
    // The address sits in bytes 8 to 11.
    if (n >= 12 && buf[0] == 0 && buf[1] == (kAnswerBit | kOpPublicAddress) && Be16(buf + 2) == 0 &&
        Be32(buf + 8) != 0) {
      r.publicIp = Be32(buf + 8);
    }
  }

  // The port goes in twice, as the internal port and as the suggested external one, in network
  // byte order: 51820 is sent as CA 6C.
  uint8_t mapRequest[12] = {0, kOpMapUdp, 0, 0};
  PutBe16(mapRequest + 4, port);
  PutBe16(mapRequest + 6, port);
  PutBe32(mapRequest + 8, lifetimeSec);
  // A failed send or an unsuitable answer uses up an attempt too, such as a public-address answer
  // that arrives late.
  for (int attempt = 0; attempt < kNatPmpMappingAttempts && !r.ok; ++attempt) {
    if (send(fd, mapRequest, sizeof mapRequest, MSG_NOSIGNAL) != sizeof mapRequest) continue;
    int n = ReceiveAnswer(fd, buf, &r);
    if (n >= 16 && buf[0] == 0 && buf[1] == (kAnswerBit | kOpMapUdp) && Be16(buf + 2) == 0 && Be16(buf + 8) != 0 &&
        Be16(buf + 10) != 0) {
      // The gateway may grant another port than the one suggested, so peers must be given this
      // one.
      r.externalPort = Be16(buf + 10);
      r.ok = true;
    }
  }
  close(fd);
  // A refusal recorded by ReceiveAnswer says more than this general text and is kept.
  if (!r.ok && r.error.empty()) r.error = "路由器无响应（多半不支持 NAT-PMP）";
  return r;
}

NatPmpOutcome MapPortNatPmp(bool natPmpEnabled, uint16_t udpPort, int natPmpLeaseSec,
                            const NatPmpOptions& options) {
  NatPmpOutcome outcome;
  if (!natPmpEnabled || udpPort == 0) return outcome;
  outcome.attempted = true;
  NatPmpResult r = NatPmpMapUdp(udpPort, static_cast<uint32_t>(natPmpLeaseSec), options);
  if (r.ok) {
    if (r.publicIp != 0 && r.externalPort != 0) {
      outcome.publicEndpoint = Endpoint::FromIpv4(r.publicIp, r.externalPort);
      EngineLog(Info, "NAT-PMP 映射成功：公网 %s → 本机 UDP %u，租约 %d 秒", outcome.publicEndpoint.ToString().c_str(),
                static_cast<unsigned>(udpPort), natPmpLeaseSec);
    } else {
      EngineLog(Info, "NAT-PMP 映射成功（外部端口 %u），但没拿到公网 IP", static_cast<unsigned>(r.externalPort));
    }
    // Set even when the public address is unknown: the mapping exists on the gateway, and only
    // publicEndpoint stays unset.
    outcome.mapped = true;
  } else {
    EngineLog(Info, "NAT-PMP 映射不可用（%s），继续走打洞/中继", r.error.empty() ? "未知原因" : r.error.c_str());
  }
  return outcome;
}

}  // namespace qm
