// Numbers of the conference: wire limits, queue limits, time-outs and the history bounds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmconf {

constexpr uint16_t kConfPort = 19975;                 // TCP port of the host
constexpr uint32_t kMaxFrameBytes = 8388608;          // a larger frame length ends the connection (8 MiB)
constexpr size_t kFrameHeaderBytes = 5;               // u32 length + u8 type
constexpr size_t kHostLineBytes = 255;                // bytes the host keeps of a handshake line
constexpr size_t kMemberReplyBytes = 63;              // bytes the member keeps of the host's reply
constexpr int kHandshakeTimeoutMs = 8000;             // host's deadline for the whole hello; also bounds the
                                                      // member's wait for the reply
constexpr int kConnectTimeoutMs = 3000;               // member's connect limit
constexpr int kMaxMemberId = 200;                     // member ids run 1..200

// Send queue.
constexpr size_t kQueueMaxFrames = 400;               // a frame is accepted while at most this many wait
constexpr size_t kQueueMaxBytes = 16u * 1024 * 1024;  // and while the waiting payloads stay below this (a member
                                                      // that stops reading must not grow the host without bound)
constexpr int kQueueWaitMs = 5;                       // the sender's longest wait for work
constexpr uint64_t kIdleVideoMs = 1000;               // keep-alive Video after this long without one

// Producers' own back-pressure.
constexpr size_t kHostVoiceMaxQueued = 11;            // host voice queued only while at most 11 frames wait
constexpr size_t kFileChunkMaxQueued = 120;           // file chunks queued only while at most 120 frames wait
constexpr size_t kFileChunkBytes = 32768;
constexpr int kFileWaitMs = 10;

// Files being received, on host and member alike. A sender of this system has one file in flight per click, so
// eight cover a burst of clicks; sixty-four together keep files well below the descriptors a console has (1024)
// next to 200 member sockets and the hellos.
constexpr size_t kOpenFilesPerSender = 8;
constexpr size_t kOpenFilesTotal = 64;
constexpr uint64_t kFileRefusalNoticeMs = 10000;      // at most one refusal notice per sender in this time

// Audio block: 320 samples of 16-bit mono PCM at 16 kHz, 20 ms.
constexpr size_t kAudioBlockBytes = 640;

// Chat history on the host.
constexpr size_t kHistoryMaxEntries = 150;
constexpr size_t kHistoryMaxPictures = 40;
constexpr size_t kHistoryMaxPictureBytes = 48u * 1024 * 1024;  // all stored picture JPEGs together
// A chat text is stored and shown up to this many bytes: the window's edit takes 8000 UTF-16 units, at most
// 24000 bytes of UTF-8, so no text of this system is cut; a frame may carry 8 MiB.
constexpr size_t kChatTextMaxBytes = 32768;
// All stored texts together: the newest 60 that a late member gets fit whole (60 x 24000 bytes).
constexpr size_t kHistoryMaxTextBytes = 2u * 1024 * 1024;
constexpr size_t kHistoryReplayEntries = 60;
constexpr int kHistoryReplayGapMs = 20;

// Pictures: decoders refuse larger sizes before they allocate.
constexpr int kMaxPictureSide = 8192;
constexpr int64_t kMaxPicturePixels = 16777216;       // 64 MiB as 32-bit pixels
constexpr int kCameraJpegQuality = 70;
constexpr int kPictureJpegQuality = 82;
constexpr int kFilePictureMaxSide = 900;
constexpr int kScreenshotMaxSide = 1200;
constexpr size_t kMaxVideoJpegBytes = 921600;         // camera JPEGs of this size or more are dropped

// Wrong codes: as the desktop server counts them.
constexpr int kWrongCodeDelayMs = 1200;               // wait before "DENY\n"
constexpr int kWrongCodesToLock = 5;
constexpr uint64_t kWrongCodeWindowMs = 600000;       // a gap longer than this starts the count again
constexpr uint64_t kLockoutMs = 600000;               // lock length after the fifth wrong code
constexpr size_t kAuthRecordsMax = 512;               // addresses remembered; the oldest unlocked one goes first
// Hellos: a member needs one connection; a second covers a reconnect while the old one is not yet closed.
constexpr int kHellosPerAddress = 2;
constexpr size_t kHellosInFlightMax = 32;
// Members admitted from one address: a console holds one connection, a second is its reconnect while the host
// has not yet seen the old one fail. A new member beyond this replaces the oldest of its address, so one member
// cannot take the 200 ids nor multiply what the host queues for it.
constexpr int kMembersPerAddress = 2;             // over all addresses; a hello with the right code takes one RTT
// Over all addresses at most this many hellos without the right code per window: with four digits that is at
// most 120 guesses an hour (about 1.2 % of the codes) however many member addresses guess.
constexpr size_t kGuessBudget = 20;
constexpr uint64_t kGuessWindowMs = 600000;

// Client reconnects.
constexpr int kReconnectAttempts = 20;
constexpr int kReconnectPauseMs = 1500;               // 15 waits of 100 ms before each attempt

// Host threads.
constexpr int kAcceptWaitMs = 200;
constexpr int kAcceptPauseMs = 100;                   // after an accept that failed for want of descriptors
constexpr int kAudioStatsMs = 120;
constexpr int kCameraOffSleepMs = 80;
constexpr int kCameraFrameSleepMs = 60;
constexpr size_t kMemberListLineBytes = 511;          // one member-list line fits a 512-byte buffer

}  // namespace qmconf
