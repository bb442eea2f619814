// Numbers of the conference voice path.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmconf {

inline constexpr size_t kAudioBlockBytes = 640;     // one block: 320 samples of 16-bit mono, 20 ms at 16 kHz
inline constexpr int kAudioBlockSamples = 320;
inline constexpr int kAudioBuffers = 4;             // blocks each device holds at once (about 80 ms)
inline constexpr size_t kSpeakerQueueBlocks = 5;    // per speaker, 100 ms; older blocks are dropped
inline constexpr uint64_t kSpeakingWindowMs = 600;  // a speaker fed within this is counted as speaking
inline constexpr uint64_t kSpeakerForgetMs = 1000;  // a speaker silent longer than this leaves the mixer
inline constexpr int kCaptureSleepMs = 5;           // recorder's pause between looks at the device
inline constexpr int kMixWaitMs = 3;                // mixer's pause while the device holds all its blocks
inline constexpr int kLevelFullScale = 8000;        // RMS that reads as level 100

}  // namespace qmconf
