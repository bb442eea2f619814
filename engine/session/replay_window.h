// The receive window of one session: rejects replayed and stale sealed packets by their counter and notices a peer
// that restarted its counter.
#pragma once
#include <cstdint>

#include "engine/session/session_constants.h"

namespace qm {

struct ReplayWindow {
  uint32_t highest = 0;  // 0 = nothing accepted yet
  // Bit k of word i set = counter highest - (32 i + k) was accepted.
  uint32_t bits[kReplayWindowWords] = {};
  uint32_t restartCandidates = 0;
  uint64_t lastRestartCandidateMs = 0;
  uint32_t restartResyncs = 0;
  uint32_t lastDuplicate = 0;
  uint32_t duplicateStreak = 0;
  uint64_t lastDuplicateMs = 0;
  uint32_t duplicateResyncs = 0;
  // Set by Accept when that packet resynchronised the window (it is let through but teaches nothing).
  bool resynced = false;

  // True when the packet with this counter is to be processed. A resynchronisation (after a peer restart) happens
  // only when `resyncAllowed` is set: the caller allows it shortly after a verified handshake from the peer.
  bool Accept(uint32_t counter, uint64_t nowMs, bool resyncAllowed);
  // Forgets everything accepted (new keys, new record); the resynchronisation statistics stay.
  void Clear();

 private:
  void ClearBits();
  void ShiftOlder(uint32_t distance);
};

}  // namespace qm
