// The engine's one clock header: the monotonic millisecond clock of every timer and the wall clock (the
// platform's, so there is one wall clock in the process).
#pragma once
#include <cstdint>

#include "platform/clock.h"

namespace qm {

// Monotonic milliseconds; arbitrary origin. Every timer, time-out and "now" of the engine is in this clock.
uint64_t SteadyMs();
// Milliseconds since 1970-01-01 00:00 UTC.
using platform::WallClockMs;
// WallClockMs with all but its low 31 bits cleared.
int64_t WallClockMs31();

}  // namespace qm
