// The conference speaker: several voices mixed with saturation, one short queue per speaker.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_pcm.h"

namespace qmconf {

class AudioOut {
 public:
  AudioOut() = default;
  ~AudioOut();
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  // True at once while already running. On failure `error` holds "打开扬声器失败（错误 N），可以听不到别人说话";
  // no mixer runs then, but Feed still fills the queues.
  bool Open(std::string* error);
  // Idempotent; must not run on the mixing thread (it joins it).
  void Close();
  // Any thread. Blocks of any length other than 640 bytes are ignored.
  void Feed(int32_t speakerId, const uint8_t* bytes, size_t length);
  // Participants heard within the last 600 ms, as of the last mixing pass.
  int32_t SpeakingCount() const { return speakingCount_.load(); }

  // The mixer's steps with an explicit monotonic clock in milliseconds. FeedAt is Feed at `nowMs`; MixPass
  // builds one 320-sample output block from every speaker's oldest block and returns the speaking count.
  // The mixing thread uses them with the real clock; tests drive them directly.
  void FeedAt(int32_t speakerId, const uint8_t* bytes, size_t length, uint64_t nowMs);
  int32_t MixPass(uint64_t nowMs, int16_t* mix);
  // Blocks waiting for one speaker (0 when unknown).
  size_t QueuedBlocks(int32_t speakerId);
  // Whether the mixer still knows a speaker.
  bool KnowsSpeaker(int32_t speakerId);

 private:
  void MixLoop();

  std::unique_ptr<platform::PcmStream> device_;
  std::array<std::vector<uint8_t>, 4> blocks_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex lock_;
  std::map<int32_t, std::deque<std::vector<uint8_t>>> queues_;
  std::map<int32_t, uint64_t> lastFeed_;
  std::atomic<int32_t> speakingCount_{0};
};

}  // namespace qmconf
