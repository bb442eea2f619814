// Timers of a joined network that the controller side drives, in milliseconds (the tick's limits are with the
// path logic's numbers in engine/connectivity/path_constants.h).
#pragma once
#include <cstdint>

namespace qm {

// The controller heartbeat of each network: at most one request per this many ms.
inline constexpr uint64_t kHeartbeatPeriodMs = 5000;

}  // namespace qm
