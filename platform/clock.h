// Clocks of the platform: the monotonic counter, the wall clock and the local time of day.
#pragma once
#include <cstdint>

namespace platform {

// Monotonic nanoseconds (CLOCK_MONOTONIC); origin arbitrary, never goes backwards.
uint64_t MonotonicNs();
// Wall clock: milliseconds since 1970-01-01 00:00 UTC (CLOCK_REALTIME), following changes of the system time.
int64_t WallClockMs();

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The local time of now, in the machine's time zone.
LocalTime NowLocal();

}  // namespace platform
