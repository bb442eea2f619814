// The conference speaker: a mixing thread that writes one block whenever the device has room for it.
#include "conference/media/audio_out.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "conference/media/media_constants.h"
#include "platform/clock.h"

// Mixes the speakers' queued blocks into one playback stream. Feed appends to a speaker's queue
// under lock_; MixLoop calls MixPass for each block the device has room for, and MixPass takes one
// block from each queue that has any. queues_ and lastFeed_ gain and lose their entries together
// under that lock, while the device is used by the mixing thread alone until Close has joined it.
static_assert(std::endian::native == std::endian::little, "PCM blocks are little-endian in memory");

namespace qmconf {
namespace {
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }
}  // namespace

AudioOut::~AudioOut() { Close(); }

bool AudioOut::Open(std::string* error) {
  if (running_.load()) return true;
  unsigned code = 0;
  std::string reason;
  device_ = platform::OpenPcm(platform::PcmDirection::Playback, &code, &reason);
  if (!device_) {
    if (error) *error = "打开扬声器失败（错误 " + std::to_string(code) + "），可以听不到别人说话";
    return false;
  }
  for (auto& b : blocks_) b.assign(kAudioBlockBytes, 0);
  running_.store(true);
  thread_ = std::thread(&AudioOut::MixLoop, this);
  return true;
}

void AudioOut::Feed(int32_t speakerId, const uint8_t* bytes, size_t length) {
  FeedAt(speakerId, bytes, length, NowMs());
}

// A full queue loses its oldest block: a sixth one pushes out the first, which bounds the delay at
// 100 ms.
void AudioOut::FeedAt(int32_t speakerId, const uint8_t* bytes, size_t length, uint64_t nowMs) {
  if (length != kAudioBlockBytes || !bytes) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto& q = queues_[speakerId];
  q.emplace_back(bytes, bytes + length);
  while (q.size() > kSpeakerQueueBlocks) q.pop_front();
  lastFeed_[speakerId] = nowMs;
}

int32_t AudioOut::MixPass(uint64_t nowMs, int16_t* mix) {
  std::memset(mix, 0, sizeof(int16_t) * kAudioBlockSamples);
  int32_t count = 0;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = queues_.begin(); it != queues_.end();) {
    uint64_t last = lastFeed_[it->first];
    uint64_t age = nowMs > last ? nowMs - last : 0;  // a feed may be stamped just after `nowMs`
    auto& q = it->second;
    if (!q.empty()) {
      int16_t s[kAudioBlockSamples];
      std::memcpy(s, q.front().data(), kAudioBlockBytes);
      for (int k = 0; k < kAudioBlockSamples; ++k) {
        int v = mix[k] + s[k];
        // Clamped after each speaker, so the order matters at the limits: 30000 + 10000 becomes
        // 32767, and a third voice of -5000 then gives 27767.
        mix[k] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
      }
      q.pop_front();
      // Counts only speakers that supplied a block in this pass; a recent feed with an empty queue
      // does not count.
      if (age < kSpeakingWindowMs) ++count;
      ++it;
    } else if (age > kSpeakerForgetMs) {
      lastFeed_.erase(it->first);
      it = queues_.erase(it);
    } else {
      ++it;
    }
  }
  return count;
}

void AudioOut::MixLoop() {
  int i = 0;
  while (running_.load()) {
    // Room for a block means one of the device's four has been played out.
    if (device_->Available() < kAudioBlockSamples) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kMixWaitMs));
      continue;
    }
    auto* block = reinterpret_cast<int16_t*>(blocks_[i].data());
    // With nobody queued the block is all zeros and is still written, so the device keeps getting
    // silence.
    speakingCount_.store(MixPass(NowMs(), block));
    device_->Write(block, kAudioBlockSamples);
    i = (i + 1) % kAudioBuffers;
  }
}

void AudioOut::Close() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  // The loop uses device_ without a lock, so it goes only after the join.
  device_.reset();
  std::lock_guard<std::mutex> hold(lock_);
  queues_.clear();
  lastFeed_.clear();
}

size_t AudioOut::QueuedBlocks(int32_t speakerId) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(speakerId);
  return it == queues_.end() ? 0 : it->second.size();
}

bool AudioOut::KnowsSpeaker(int32_t speakerId) {
  std::lock_guard<std::mutex> hold(lock_);
  return queues_.count(speakerId) != 0;
}

}  // namespace qmconf
