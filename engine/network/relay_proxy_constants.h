// Numbers of the relay-server and member-proxy logic: registration, failover, relay decisions and forwarding.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// A registration with the relay server is repeated this often (ms), and at once after the relay changed.
inline constexpr uint64_t kRelayRegisterIntervalMs = 20000;
// While sessions are relayed (through the server or an agent), the relay in use is asked for this node's endpoint
// this often (ms) between registrations: a dead relay's host answers "port unreachable", so a member whose relayed
// sessions carry no data still finds out within this time instead of at its next registration. Sent only by
// members with relayed sessions (a query of 24 + token bytes and its 30-byte answer).
inline constexpr uint64_t kRelayLivenessQueryMs = 4000;
// Two failovers to the next pool entry are at least this far apart (ms); a burst of failed sends switches once.
inline constexpr uint64_t kRelayFailoverMinMs = 5000;
// A relay found gone (an ICMP unreachable for a datagram sent to it) is passed over by the relay choices this long
// (ms), so that the controller's next pool, which may still list it first, does not undo the failover. It is asked
// for this node's endpoint every registration interval meanwhile: an answer ends the hold at once (members that
// never saw it die use it, and all must meet on one relay), an unreachable renews it; after it the relay may be
// tried again.
inline constexpr uint64_t kRelayGoneHoldMs = 300000;
// Bytes of the relay token carried by a registration or an endpoint query.
inline constexpr size_t kRelayTokenMaxBytes = 64;
// The relay-decision warnings of one session come at most this often (ms).
inline constexpr uint64_t kRelayDecisionLogMs = 30000;
// A session on the same LAN waits this many direct waits before an agent or the relay is considered.
inline constexpr uint64_t kSameLanDirectWaitFactor = 3;
// How long an asked agent has to answer before the next decision moves on (ms).
inline constexpr uint64_t kProxyAnswerWaitMs = 2500;
// The suspected-symmetric-NAT warning comes at most this often (ms), and only after this many port changes.
inline constexpr uint64_t kNatWarningIntervalMs = 120000;
inline constexpr int32_t kNatWarningPortChanges = 2;
// Score of an agent whose round trip was never measured: it loses to any measured one of its group.
inline constexpr int32_t kUnknownAgentRttScore = 999;
// Burst of the forwarding limiter of an agent, in ms of its rate.
inline constexpr int32_t kProxyBurstMs = 1000;
// Payload sizes of the relay and proxy datagrams.
inline constexpr size_t kObservedEndpointPayload = 6;   // IPv4 big-endian, port little-endian
inline constexpr size_t kBackPressurePayload = 4;       // suggested rate, u32 little-endian
inline constexpr size_t kProxyCapabilityPayload = 3;    // offered flag, rate u16 little-endian
inline constexpr size_t kProxyRequestPayload = 5;       // target address
inline constexpr size_t kProxyAcceptPayload = 6;        // target address, answer byte
// Envelope counters: 0 from a relay server or an agent, 1 asks an agent to forward.
inline constexpr uint32_t kEnvelopeForwardRequest = 1;

}  // namespace qm
