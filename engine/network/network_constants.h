// Timers of a joined network: the controller heartbeat and the limits of the network tick, in milliseconds.
#pragma once
#include <cstdint>

namespace qm {

// The controller heartbeat of each network: at most one request per this many ms.
inline constexpr uint64_t kHeartbeatPeriodMs = 5000;

// Sending-counter baselines are reserved and written at most this often.
inline constexpr uint64_t kBaselineCheckMs = 5000;
// One diagnostic tick line per this many ms for all networks of the process.
inline constexpr uint64_t kTickDiagLineMs = 30000;
// A handshaking session repeats its handshake after this long without an answer.
inline constexpr uint64_t kHandshakeRetryMs = 1500;
// An on-demand link that is not up after this long is given up until traffic asks again.
inline constexpr uint64_t kOnDemandGiveUpMs = 30000;
// A relayed session tries the direct path this often.
inline constexpr uint64_t kDirectProbeWhileRelayedMs = 5000;
// A relayed session asks for a coordinated punch at most this often.
inline constexpr uint64_t kPunchRequestMs = 12000;
// A relayed session whose direct path stays silent spaces its direct attempts out: after the first unanswered punch
// request each further one doubles the pauses, up to a number of doublings. Punch requests, each worth a round of
// handshakes from both sides, go from 12 s to at most 192 s; the single direct probe (or handshake) from 5 s to at
// most 20 s, so a path that returns is still found soon. Hearing from the member directly, or new endpoints, start
// again at the first pace.
inline constexpr uint32_t kDirectBackoffFreeMisses = 1;
inline constexpr uint32_t kPunchBackoffMaxDoublings = 4;
inline constexpr uint32_t kDirectProbeBackoffMaxDoublings = 2;
// Probes run while data passed within this long; they alone do not keep a link open.
inline constexpr uint64_t kProbeActivityMs = 60000;
// One round-trip probe per this many ms.
inline constexpr uint64_t kProbeIntervalMs = 2000;
// The proxy capability is announced to each established member this often.
inline constexpr uint64_t kCapabilityIntervalMs = 15000;
// An established member silent for this long (while data flows) is reset to handshaking.
inline constexpr uint64_t kPeerTimeoutMs = 12000;
// A timeout this soon after leaving a relay counts as a flap; this many flaps hold the member on the relay.
inline constexpr uint64_t kFlapWindowMs = 90000;
inline constexpr int32_t kFlapLimit = 2;
// A direct path that held this long forgets its flaps.
inline constexpr uint64_t kFlapForgiveMs = 300000;
// Adapter switch-on retries: first pause, doubled after each failure up to the maximum.
inline constexpr uint64_t kAdapterRetryInitialMs = 3000;
inline constexpr uint64_t kAdapterRetryMaxMs = 60000;

}  // namespace qm
