// Numbers of the peer session record, the replay window, the handshake and the sending counters.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// Replay window: 1024 counters behind the highest accepted one, as 32 words of 32 bits.
constexpr uint32_t kReplayWindowWords = 32;
constexpr uint32_t kReplayWindowBits = kReplayWindowWords * 32;
// Packets far below (restart candidates) count towards a resynchronisation only while each follows its
// predecessor within this many ms.
constexpr uint64_t kReplayStreakGapMs = 3000;
// The fourth restart candidate in a row resynchronises the window.
constexpr uint32_t kReplayRestartCandidates = 4;
// A restarted member's first counters lie at most this far above the low 31 bits of its handshake's signed
// timestamp (they start at its wall clock's low 31 bits, read when its keys are installed, after that handshake
// was signed): a resynchronisation takes only a counter in this band. It holds the 15 s of the resynchronisation
// time and over 100,000 packets sent in it.
constexpr uint32_t kReplayResyncBand = 1u << 17;
// ... and at most this far below it (the keys of a member that answers a handshake are installed in the same ms
// as its answer is signed, or a little before).
constexpr uint32_t kReplayResyncFloorSlackMs = 1000;
// A resynchronisation is allowed only this long after a verified handshake from the peer: a peer that really
// restarted sends its handshake first and its data right after, while a replayed capture cannot bring a handshake
// that verifies anew.
constexpr uint64_t kReplayResyncAfterHandshakeMs = 15000;

// Failed decryption: this many sealed packets in a row that do not open return the session to idle.
constexpr int32_t kOpenFailuresToIdle = 3;
constexpr uint64_t kOpenFailureLogMs = 30000;
// Two fall-backs within this many ms make the second a repeated mismatch with a back-off.
constexpr uint64_t kMismatchRepeatMs = 600000;
constexpr int32_t kMismatchCountMax = 5;
constexpr uint64_t kMismatchBackoffBaseMs = 60000;
constexpr uint64_t kMismatchBackoffMaxMs = 1800000;

// Log thinning per member.
constexpr uint64_t kHandshakeLogMs = 30000;
constexpr uint64_t kDropLogMs = 60000;
constexpr uint64_t kPathLogMs = 5000;

// Handshake: payload size, accepted clock skew and when copies start to go through the relay server.
constexpr uint32_t kHandshakePayloadSize = 162;
constexpr uint64_t kHandshakeMaxSkewMs = 120000;
constexpr uint64_t kHandshakeRelayCopyAfterMs = 3000;

// Sending counters: what a stored baseline reserves above the counter in use.
constexpr uint32_t kBaselineReserve = 2000000;

// Learned endpoints of one member (candidates and their last-heard times) are capped so that a member cannot grow
// them without bound; the controller's list brings at most a few per member.
constexpr size_t kMaxCandidates = 16;

// A packet from the endpoint noted last refreshes its last-heard time only after this many ms; the times serve
// 30-second freshness windows.
constexpr uint64_t kEndpointNoteRefreshMs = 1000;

// The direct path counts as fresh while an authenticated direct packet arrived within this many ms; while it is
// fresh, the member's packets through a relay or an agent do not move the session off it. As long as the peer
// timeout: a direct path silent for longer is one the tick gives up, and a member whose relayed packets arrive by
// then has moved to the relay, so answering it on the silent path would leave that direction dead for up to the
// 30 s the window once was.
constexpr uint64_t kDirectFreshMs = 12000;

}  // namespace qm
