// The coordinated hole-punching request payload.
#include "engine/connectivity/punch_payload.h"

namespace qm {

void BuildPunchPayload(uint16_t windowMs, uint8_t rounds, uint8_t intervalMs, const std::vector<Endpoint>& endpoints,
                       std::vector<uint8_t>& out) {
  out.clear();
  out.push_back(static_cast<uint8_t>(windowMs));
  out.push_back(static_cast<uint8_t>(windowMs >> 8));
  out.push_back(rounds);
  out.push_back(intervalMs);
  // Holds the place of the entry count, which is known only after filtering and is written to
  // out[4] at the end.
  out.push_back(0);
  uint8_t n = 0;
  for (const Endpoint& e : endpoints) {
    // Counts accepted entries only, so skipped IPv6 or invalid endpoints do not use up a place.
    if (n == kPunchMaxEndpoints) break;
    if (!e.valid || !e.IsIpv4()) continue;
    uint32_t ip = e.Ipv4();
    uint16_t port = e.Port();
    out.push_back(static_cast<uint8_t>(ip >> 24));
    out.push_back(static_cast<uint8_t>(ip >> 16));
    out.push_back(static_cast<uint8_t>(ip >> 8));
    out.push_back(static_cast<uint8_t>(ip));
    out.push_back(static_cast<uint8_t>(port));
    out.push_back(static_cast<uint8_t>(port >> 8));
    ++n;
  }
  out[4] = n;
}

bool ParsePunchPayload(const uint8_t* p, size_t length, PunchPayload& out) {
  if (!p || length < kPunchFixedBytes) return false;
  size_t n = p[4];
  // Checked against the count as sent, even above six: n = 7 needs 47 bytes although six entries
  // are read. Extra trailing bytes are accepted, and `out` is untouched on failure.
  if (length < kPunchFixedBytes + kPunchEntryBytes * n) return false;
  out.windowMs = static_cast<uint16_t>(p[0] | (p[1] << 8));
  out.rounds = p[2];
  out.intervalMs = p[3];
  out.count = p[4];
  // Restarted so that `out` can be reused; entries at or past `usable` may be left from an earlier
  // call.
  out.usable = 0;
  size_t readable = n < kPunchMaxEndpoints ? n : kPunchMaxEndpoints;
  for (size_t i = 0; i < readable; ++i) {
    const uint8_t* e = p + kPunchFixedBytes + kPunchEntryBytes * i;
    uint32_t ip = (static_cast<uint32_t>(e[0]) << 24) | (static_cast<uint32_t>(e[1]) << 16) |
                  (static_cast<uint32_t>(e[2]) << 8) | e[3];
    uint16_t port = static_cast<uint16_t>(e[4] | (e[5] << 8));
    if (ip == 0 || port == 0) continue;
    out.endpoints[out.usable++] = Endpoint::FromIpv4(ip, port);
  }
  return true;
}

}  // namespace qm
