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
  // The lowest counter accepted since the window last started (cleared or resynchronised).
  uint32_t lowest = 0;
  uint32_t restartCandidates = 0;
  uint64_t lastRestartCandidateMs = 0;
  uint32_t restartResyncs = 0;
  // Where a restarted peer's counters may start: the low 31 bits of its handshake's signed timestamp (see
  // NoteRestartHandshake); valid while resyncFloorSet.
  uint32_t resyncFloor = 0;
  bool resyncFloorSet = false;
  // The counters accepted before the last resynchronisation, refused from then on (retiredHigh 0 = none).
  uint32_t retiredLow = 0;
  uint32_t retiredHigh = 0;
  // Set by Accept when that packet resynchronised the window (it is let through but teaches nothing).
  bool resynced = false;

  // True when the packet with this counter is to be processed. A resynchronisation (after a peer restart) happens
  // only when `resyncAllowed` is set: the caller allows it shortly after a verified handshake from the peer.
  bool Accept(uint32_t counter, uint64_t nowMs, bool resyncAllowed);
  // A handshake of a new record of the peer, signed at `signedTimestampMs` (its wall clock), verified: a
  // resynchronisation after it takes only counters that such a restarted peer can send, which start at its wall
  // clock's low 31 bits when its keys are installed. Captured packets from before never qualify: they are the
  // window's own (at or above `lowest`) or lie outside that band.
  void NoteRestartHandshake(uint64_t signedTimestampMs);
  // Forgets everything accepted (new keys, new record); the resynchronisation statistics stay.
  void Clear();

 private:
  bool InResyncBand(uint32_t counter) const;
  void ClearBits();
  void ShiftOlder(uint32_t distance);
};

}  // namespace qm
