// The 1024-counter anti-replay window with its two resynchronisation rules.
#include "engine/session/replay_window.h"

#include <cstring>

#include "engine/base/engine_log.h"

namespace qm {

void ReplayWindow::ClearBits() { std::memset(bits, 0, sizeof(bits)); }

void ReplayWindow::Clear() {
  highest = 0;
  ClearBits();
  restartCandidates = 0;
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

bool ReplayWindow::Accept(uint32_t c, uint64_t now, bool resyncAllowed) {
  resynced = false;
  if (highest == 0) {
    ClearBits();
    highest = c;
    bits[0] = 1;
    return true;
  }
  if (c > highest) {
    ShiftOlder(c - highest);
    bits[0] |= 1;
    highest = c;
    duplicateStreak = 0;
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
    const uint64_t gap = now - lastRestartCandidateMs;
    lastRestartCandidateMs = now;
    if (gap > kReplayStreakGapMs) {
      restartCandidates = 1;
      return false;
    }
    restartCandidates += 1;
    if (restartCandidates < kReplayRestartCandidates) return false;
    ClearBits();
    restartCandidates = 0;
    highest = c;
    bits[0] = 1;
    restartResyncs += 1;
    resynced = true;
    EngineLog(Warning, "对端序号基线回退（疑似对端重启），接收窗口重同步 rx→%u（第 %u 次）", c, restartResyncs);
    return true;
  }
  const uint32_t word = behind / 32;
  const uint32_t mask = 1u << (behind % 32);
  if ((bits[word] & mask) == 0) {
    bits[word] |= mask;
    duplicateStreak = 0;
    return true;
  }
  if (!resyncAllowed) {
    duplicateStreak = 0;
    return false;
  }
  if (c == lastDuplicate) {
    duplicateStreak = 0;
  } else if (duplicateStreak != 0 && c > lastDuplicate) {
    duplicateStreak += 1;
  } else {
    duplicateStreak = 1;
  }
  lastDuplicate = c;
  const uint64_t gap = now - lastDuplicateMs;
  lastDuplicateMs = now;
  if (gap > kReplayStreakGapMs) {
    duplicateStreak = 1;
    return false;
  }
  if (duplicateStreak >= kReplayDuplicateStreak) {
    duplicateStreak = 0;
    ClearBits();
    duplicateResyncs += 1;
    resynced = true;
    highest = c;
    bits[0] = 1;
    EngineLog(Warning, "对端序号小幅回退（疑似重启后基线落后），接收窗口重同步 rx→%u（第 %u 次）", c,
              duplicateResyncs);
    return true;
  }
  return false;
}

}  // namespace qm
