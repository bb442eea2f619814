// The coordinated hole-punching request: its payload layout, building and reading.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/endpoint.h"
#include "engine/connectivity/path_constants.h"

namespace qm {

// Layout: window ms (u16 LE), rounds (u8), interval ms (u8), n (u8), then n entries of an IPv4 address
// (big-endian) and a UDP port (little-endian).
struct PunchPayload {
  uint16_t windowMs = 0;
  uint8_t rounds = 0;
  uint8_t intervalMs = 0;
  uint8_t count = 0;  // n as sent
  // The usable entries (address and port both non-zero) among the first kPunchMaxEndpoints.
  Endpoint endpoints[kPunchMaxEndpoints];
  size_t usable = 0;
};

// The payload for up to kPunchMaxEndpoints IPv4 endpoints (further ones and IPv6 ones are left out).
void BuildPunchPayload(uint16_t windowMs, uint8_t rounds, uint8_t intervalMs, const std::vector<Endpoint>& endpoints,
                       std::vector<uint8_t>& out);
// False for payloads shorter than 5 bytes or than 5 + 6n. Entries beyond the format's six are not read.
bool ParsePunchPayload(const uint8_t* payload, size_t length, PunchPayload& out);

}  // namespace qm
