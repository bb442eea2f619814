// Numbers of coordinated hole punching: the request's layout and the defaults of its schedule (ms).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// Punch requests: header fields and the endpoints of one request (the format carries at most 6).
inline constexpr size_t kPunchFixedBytes = 5;
inline constexpr size_t kPunchEntryBytes = 6;
inline constexpr size_t kPunchMaxEndpoints = 6;
// Used when the setting (initiator) or the request (receiver) gives 0.
inline constexpr uint16_t kDefaultPunchWindowMs = 35;
inline constexpr uint8_t kDefaultPunchRounds = 5;
inline constexpr uint8_t kDefaultPunchIntervalMs = 40;

}  // namespace qm
