// The 1024-counter anti-replay window with its resynchronisation after a peer's restart.
#include "engine/session/replay_window.h"

#include <cstring>

#include "engine/base/engine_log.h"

namespace qm {

void ReplayWindow::ClearBits() { std::memset(bits, 0, sizeof(bits)); }

void ReplayWindow::Clear() {
  highest = 0;
  lowest = 0;
  ClearBits();
  restartCandidates = 0;
  resyncFloorSet = false;
  retiredLow = 0;
  retiredHigh = 0;
}

void ReplayWindow::ShiftOlder(uint32_t distance) {
  if (distance >= kReplayWindowBits) {
    ClearBits();
    return;
  }
  const uint32_t words = distance / 32;
  const uint32_t rest = distance % 32;
  for (int i = static_cast<int>(kReplayWindowWords) - 1; i >= 0; --i) {
    const int from = i - static_cast<int>(words);
    uint32_t value = 0;
    if (from >= 0) {
      value = rest == 0 ? bits[from] : bits[from] << rest;
      if (rest != 0 && from >= 1) value |= bits[from - 1] >> (32 - rest);
    }
    bits[i] = value;
  }
}

void ReplayWindow::NoteRestartHandshake(uint64_t signedTimestampMs) {
  resyncFloor = static_cast<uint32_t>((signedTimestampMs - kReplayResyncFloorSlackMs) & 0x7FFFFFFFu);
  resyncFloorSet = true;
}

bool ReplayWindow::InResyncBand(uint32_t c) const {
  // Below everything this window accepted, so no capture of its own stream; a wall-clock counter (31 bits); and
  // within the band above the floor, counted modulo 2^31 so that a restart just after the wall clock's low 31
  // bits wrapped (every 24.8 days) still qualifies.
  return resyncFloorSet && c < lowest && c <= 0x7FFFFFFFu && ((c - resyncFloor) & 0x7FFFFFFFu) < kReplayResyncBand;
}

bool ReplayWindow::Accept(uint32_t c, uint64_t now, bool resyncAllowed) {
  resynced = false;
  if (highest == 0) {
    ClearBits();
    highest = c;
    lowest = c;
    bits[0] = 1;
    return true;
  }
  // The stream before a resynchronisation is over: whatever of it comes again is a replay.
  if (retiredHigh != 0 && c >= retiredLow && c <= retiredHigh) return false;
  if (c > highest) {
    ShiftOlder(c - highest);
    bits[0] |= 1;
    highest = c;
    return true;
  }
  const uint32_t behind = highest - c;
  if (behind >= kReplayWindowBits) {
    if (!resyncAllowed) {
      // Outside the time after a verified handshake nothing builds up towards a resynchronisation, so a stream of
      // replayed captures cannot bank candidates for the moment the real peer handshakes.
      restartCandidates = 0;
      return false;
    }
    // Neither counted nor allowed to break the count of the real restart's packets.
    if (!InResyncBand(c)) return false;
    const uint64_t gap = now - lastRestartCandidateMs;
    lastRestartCandidateMs = now;
    if (gap > kReplayStreakGapMs) {
      restartCandidates = 1;
      return false;
    }
    restartCandidates += 1;
    if (restartCandidates < kReplayRestartCandidates) return false;
    if (retiredHigh == 0) {
      retiredLow = lowest;
      retiredHigh = highest;
    } else {
      if (lowest < retiredLow) retiredLow = lowest;
      if (highest > retiredHigh) retiredHigh = highest;
    }
    ClearBits();
    restartCandidates = 0;
    highest = c;
    lowest = c;
    bits[0] = 1;
    restartResyncs += 1;
    resynced = true;
    EngineLog(Warning, "对端序号基线回退（疑似对端重启），接收窗口重同步 rx→%u（第 %u 次）", c, restartResyncs);
    return true;
  }
  const uint32_t word = behind / 32;
  const uint32_t mask = 1u << (behind % 32);
  if ((bits[word] & mask) != 0) return false;
  bits[word] |= mask;
  if (c < lowest) lowest = c;
  return true;
}

}  // namespace qm
