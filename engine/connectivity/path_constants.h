// Numbers of sending, path choice, hole punching and the network tick (all times in ms unless stated).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// Sending: a datagram other than data goes to a few fresh endpoints while the last fan-out to every candidate is
// younger than this; an endpoint counts as fresh when heard from (or confirmed) within the same time.
inline constexpr uint64_t kFanOutWindowMs = 30000;
inline constexpr uint64_t kFreshEndpointMs = 30000;
inline constexpr size_t kMaxFewTargets = 3;
// What a data frame asks of the relayed path's rate limit beyond its payload (headers of the envelope).
inline constexpr size_t kRelayBudgetOverhead = 40;

// Probes: the payload is the sender's SteadyMs, u64 little-endian.
inline constexpr size_t kProbePayloadBytes = 8;
// An IPv6 direct path must beat the relay by this many margins (it is more often asymmetric).
inline constexpr int32_t kIpv6MarginFactor = 4;
// Direct replies this many times in a row far slower than the relay send the session back to the relay.
inline constexpr int32_t kSlowDirectLimit = 3;

// Punch requests: header fields and the endpoints of one request (the format carries at most 6).
inline constexpr size_t kPunchFixedBytes = 5;
inline constexpr size_t kPunchEntryBytes = 6;
inline constexpr size_t kPunchMaxEndpoints = 6;
inline constexpr uint16_t kDefaultPunchWindowMs = 35;
inline constexpr uint8_t kDefaultPunchRounds = 5;
inline constexpr uint8_t kDefaultPunchIntervalMs = 40;

// Tick limits.
inline constexpr uint64_t kBaselineCheckMs = 5000;
inline constexpr uint64_t kTickDiagLineMs = 30000;
inline constexpr uint64_t kHandshakeRetryMs = 1500;
inline constexpr uint64_t kOnDemandGiveUpMs = 30000;
inline constexpr uint64_t kDirectProbeWhileRelayedMs = 5000;
inline constexpr uint64_t kPunchRequestMs = 12000;
inline constexpr uint64_t kProbeActivityMs = 60000;  // probes only while data passed within this time
inline constexpr uint64_t kProbeIntervalMs = 2000;
inline constexpr uint64_t kCapabilityIntervalMs = 15000;
inline constexpr uint64_t kPeerTimeoutMs = 12000;
inline constexpr uint64_t kFlapWindowMs = 90000;
inline constexpr int32_t kFlapLimit = 2;
inline constexpr uint64_t kFlapForgiveMs = 300000;
inline constexpr uint64_t kAdapterRetryInitialMs = 3000;
inline constexpr uint64_t kAdapterRetryMaxMs = 60000;

}  // namespace qm
