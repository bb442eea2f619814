// Token bucket: configuration, refill and consumption.
#include "engine/session/token_bucket.h"

#include <algorithm>

#include "engine/session/relay_constants.h"

namespace qm {

// Limits bytes per second with a bucket that starts full and is topped up by elapsed time whenever
// a packet asks to pass. A refused packet takes no tokens, and an unlimited bucket only counts.
void TokenBucket::Configure(int32_t kbps, int32_t burstMs, uint64_t now) {
  rateBytesPerSec = kbps >= 1 ? static_cast<double>(kbps) * 1000.0 * 0.125 : 0.0;
  double ms = burstMs < 1 ? kTokenBucketDefaultBurstMs : burstMs;
  // For example, 800 kbps is 100000 bytes per second, so 50 ms gives a 5000-byte burst; 10 ms
  // would give 1000 and is lifted to 1500.
  burstBytes = ms * rateBytesPerSec / 1000.0;
  if (rateBytesPerSec > 0 && burstBytes < kTokenBucketMinBurstBytes) burstBytes = kTokenBucketMinBurstBytes;
  tokens = burstBytes;
  refusedPackets = refusedBytes = passedPackets = passedBytes = 0;
  lastMs = now;
  configured = true;
}

void TokenBucket::Refill(uint64_t now) {
  if (!configured) {
    lastMs = now;
    configured = true;
    return;
  }
  if (lastMs < now) {
    tokens = std::min(burstBytes, tokens + static_cast<double>(now - lastMs) / 1000.0 * rateBytesPerSec);
    lastMs = now;
  }
}

bool TokenBucket::TryConsume(size_t n, uint64_t now) {
  if (rateBytesPerSec <= 0) {
    ++passedPackets;
    passedBytes += n;
    return true;
  }
  Refill(now);
  if (tokens >= static_cast<double>(n)) {
    tokens -= static_cast<double>(n);
    ++passedPackets;
    passedBytes += n;
    return true;
  }
  ++refusedPackets;
  refusedBytes += n;
  return false;
}

}  // namespace qm
