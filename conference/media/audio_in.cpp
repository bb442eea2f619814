// The conference microphone on a platform PCM capture stream, polled every 5 ms.
#include "conference/media/audio_in.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "conference/media/media_constants.h"

// Turns the capture stream into whole blocks for a callback. Open prepares the device and buffers
// before it starts CaptureLoop, which gathers partial reads, stores the level of each full block
// and then passes its bytes on. The atomic running_ is the stop signal, and Close joins the thread
// before it releases what the loop uses.
static_assert(std::endian::native == std::endian::little, "PCM blocks are little-endian in memory");

using namespace qmconf;

AudioIn::~AudioIn() { Close(); }

// A steady 4000 gives RMS 4000 and level 50; 8000 or more gives 100. Both divisions round down, so
// an RMS of 79 still reads 0. Null or empty input is level 0.
int32_t AudioIn::BlockLevel(const int16_t* samples, int count) {
  if (!samples || count <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  int64_t rms = static_cast<int64_t>(std::sqrt(sum / count));
  int64_t level = rms * 100 / kLevelFullScale;
  return static_cast<int32_t>(level > 100 ? 100 : level);
}

bool AudioIn::Open(Callback callback, std::string* error) {
  if (running_.load()) return true;
  callback_ = std::move(callback);
  unsigned code = 0;
  std::string reason;
  device_ = platform::OpenPcm(platform::PcmDirection::Capture, &code, &reason);
  if (!device_) {
    if (error) *error = "打开麦克风失败（错误 " + std::to_string(code) + "），可以只听不说";
    return false;
  }
  for (auto& b : blocks_) b.assign(kAudioBlockBytes, 0);
  running_.store(true);
  thread_ = std::thread(&AudioIn::CaptureLoop, this);
  return true;
}

void AudioIn::CaptureLoop() {
  int index = 0;   // block being filled
  long filled = 0;  // frames already in it
  while (running_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCaptureSleepMs));
    // At most the device's four blocks per look, as many as it has finished.
    for (int visited = 0; visited < kAudioBuffers && running_.load(); ++visited) {
      long avail = device_->Available();
      if (avail <= 0) break;
      auto* samples = reinterpret_cast<int16_t*>(blocks_[index].data());
      long want = kAudioBlockSamples - filled;
      long got = device_->Read(samples + filled, avail < want ? avail : want);
      if (got <= 0) break;
      filled += got;
      // A partial block keeps its place across polls: after 200 samples the next read asks for at
      // most 120.
      if (filled < kAudioBlockSamples) break;
      level_.store(BlockLevel(samples, kAudioBlockSamples));
      if (callback_) callback_(blocks_[index].data(), kAudioBlockBytes);
      filled = 0;
      index = (index + 1) % kAudioBuffers;
    }
  }
}

void AudioIn::Close() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  device_.reset();
  // Reset after the join, or the loop could still store a later level.
  level_.store(0);
}
