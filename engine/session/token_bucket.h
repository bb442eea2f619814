// The rate limiter of relayed and proxied traffic: a byte bucket refilled from the steady clock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// No lock of its own: it lives inside a node, network or session record and is used under that owner's mutex.
struct TokenBucket {
  double rateBytesPerSec = 0;  // 0 = unlimited
  double burstBytes = 0;
  double tokens = 0;
  uint64_t lastMs = 0;  // SteadyMs of the last refill
  bool configured = false;
  uint64_t refusedPackets = 0;
  uint64_t refusedBytes = 0;
  uint64_t passedPackets = 0;
  uint64_t passedBytes = 0;

  // kbps below 1 makes the bucket unlimited; a burst below 1 ms means 1000 ms.
  void Configure(int32_t kbps, int32_t burstMs, uint64_t now);
  // True when n bytes may pass now (they are then taken from the bucket).
  bool TryConsume(size_t n, uint64_t now);
  void Refill(uint64_t now);
};

}  // namespace qm
