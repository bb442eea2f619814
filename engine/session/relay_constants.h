// Limits of the relay records: the token bucket's minimum burst and the packet queue's bounds.
#pragma once
#include <cstddef>

namespace qm {

// A configured bucket always holds at least one full-size datagram, or no packet could ever pass.
inline constexpr double kTokenBucketMinBurstBytes = 1500;
inline constexpr int kTokenBucketDefaultBurstMs = 1000;  // used when the given burst is below 1 ms

// Packets held for a member until its link is ready.
inline constexpr size_t kPeerQueueMaxPacketBytes = 1600;  // larger than any IPv4 packet the adapter gives
inline constexpr size_t kPeerQueueMaxPackets = 64;
inline constexpr size_t kPeerQueueMaxBytes = 65536;

}  // namespace qm
