// Numbers of the desktop channel: its port, hello and input limits, session timing and the lock-out rule.
#pragma once
#include <cstdint>

namespace qm {

inline constexpr int kDeskPort = 19973;
inline constexpr int kDeskMaxSessions = 8;
inline constexpr int kDeskMaxSessionsPerAddress = 2;  // one viewer cannot take every slot
inline constexpr int kDeskListenBacklog = 4;
inline constexpr int kDeskAcceptWaitMs = 300;  // accept loop wake-up, so a stop takes effect promptly

inline constexpr size_t kDeskHelloMaxChars = 96;
inline constexpr int kDeskHelloTimeoutMs = 5000;    // send and receive time-outs during the hello
inline constexpr int kDeskHelloDeadlineMs = 5000;   // whole hello from accept; a trickling peer cannot hold a slot
inline constexpr int kDeskDenyDelayMs = 1200;       // answer to a wrong code comes this late
inline constexpr int kDeskStreamRecvTimeoutMs = 1000;
inline constexpr int kDeskStreamSendTimeoutMs = 5000;

inline constexpr size_t kDeskInputReadMax = 1024;   // bytes taken per receive while streaming
inline constexpr size_t kDeskInputMaxPending = 8192;
inline constexpr int kDeskIdleSleepMs = 8;
inline constexpr int kDeskBlackSleepMs = 120;
inline constexpr int kDeskBlackCapturesBeforeZero = 3;
inline constexpr uint64_t kDeskZeroRepeatMs = 1000;
inline constexpr uint64_t kDeskV1RepeatMs = 1000;
inline constexpr uint64_t kDeskKeepAliveMs = 3000;
inline constexpr uint64_t kDeskFullFrameEveryMs = 20000;
inline constexpr size_t kDeskMaxRects = 24;

// Wrong codes: the fifth within ten minutes of each other locks the address for ten minutes.
inline constexpr int kDeskLockFailures = 5;
inline constexpr uint64_t kDeskFailureWindowMs = 600000;
inline constexpr uint64_t kDeskLockMs = 600000;
inline constexpr size_t kDeskMaxAuthRecords = 512;
// All addresses together: this many wrong codes inside any 60 s (a sliding window) closes the door for a while to
// every address that has not shown the right code, so many addresses cannot share the guessing between them while
// the viewers already known still get in.
inline constexpr int kDeskGlobalFailureLimit = 20;
inline constexpr uint64_t kDeskGlobalWindowMs = 60000;
inline constexpr uint64_t kDeskGlobalLockMs = 60000;
// Addresses remembered for having shown the right code (the oldest goes first when full).
inline constexpr size_t kDeskMaxKnownViewers = 64;
// The third such lock under one code makes a new code: the guesses made so far are void.
inline constexpr int kDeskGlobalLocksPerCode = 3;

// Limits of the frames a viewer accepts.
inline constexpr uint32_t kDeskMaxJpegBytes = 8388608;
inline constexpr uint32_t kDeskMaxPictureSide = 8192;
inline constexpr uint32_t kDeskMaxTiles = 4096;

inline constexpr int kDeskTileSize = 32;

}  // namespace qm
