// Engine clocks over the platform's monotonic and real-time clocks.
#include "engine/base/clock.h"

#include "platform/clock.h"

namespace qm {

uint64_t SteadyMs() { return platform::MonotonicNs() / 1000000ull; }

int64_t WallClockMs31() { return WallClockMs() & 0x7FFFFFFFll; }

}  // namespace qm
