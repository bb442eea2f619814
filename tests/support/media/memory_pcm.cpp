// In-memory voice devices for tests.
#include "tests/support/media/memory_pcm.h"

#include <algorithm>

#include "platform/clock.h"

namespace qmtest {
namespace {
uint64_t NowUs() { return platform::MonotonicNs() / 1000u; }
}  // namespace

// A stream on the shared hub. The samples and the error code belong to the hub, while the clock
// and the frame counts belong to the stream; the hub's lock guards both. A capture stream opened
// later goes on from the hub's read position.
class MemoryStream final : public platform::PcmStream {
 public:
  MemoryStream(std::shared_ptr<MemoryPcm> hub, platform::PcmDirection dir)
      : hub_(std::move(hub)), dir_(dir), startUs_(NowUs()) {}
  ~MemoryStream() override {
    std::lock_guard<std::mutex> hold(hub_->lock_);
    --hub_->open_;
  }

  long Available() override {
    std::lock_guard<std::mutex> hold(hub_->lock_);
    if (hub_->broken_) return hub_->broken_;
    return AvailableLocked();
  }

  long Read(int16_t* samples, long frames) override {
    std::lock_guard<std::mutex> hold(hub_->lock_);
    if (hub_->broken_) return hub_->broken_;
    // The count is cut to what is available, so a read can return fewer frames than asked for.
    // Once the queued samples run out, the rest is filled with zeros, which is silence, and still
    // counts as read.
    long n = std::min(frames, AvailableLocked());
    for (long i = 0; i < n; ++i) {
      samples[i] = hub_->captureRead_ < hub_->capture_.size() ? hub_->capture_[hub_->captureRead_++] : 0;
    }
    consumed_ += static_cast<uint64_t>(n);
    return n;
  }

  long Write(const int16_t* samples, long frames) override {
    std::lock_guard<std::mutex> hold(hub_->lock_);
    if (hub_->broken_) return hub_->broken_;
    long n = std::min(frames, AvailableLocked());
    hub_->played_.insert(hub_->played_.end(), samples, samples + n);
    written_ += static_cast<uint64_t>(n);
    return n;
  }

 private:
  // Multiplying before dividing keeps parts of a second: at a rate of 16000, 500000 us would give
  // 8000 frames.
  uint64_t ElapsedFrames() const { return (NowUs() - startUs_) * platform::kPcmRate / 1000000u; }

  long AvailableLocked() {
    const uint64_t buffer = platform::kPcmBufferFrames;
    if (dir_ == platform::PcmDirection::Capture) {
      if (!hub_->paced_) {
        // Unpaced capture offers what is still queued, or a whole buffer of silence when nothing
        // is, so a reader does not have to wait for the clock.
        size_t left = hub_->capture_.size() - std::min(hub_->captureRead_, hub_->capture_.size());
        return static_cast<long>(left > 0 ? left : buffer);
      }
      // Paced capture is counted by the clock, whatever is queued. With 300 frames more than a
      // buffer outstanding, consumed_ moves up by 300 and one full buffer remains. The hub's read
      // position does not move, so queued test samples are not skipped.
      uint64_t produced = ElapsedFrames();
      // A reader that falls behind loses the oldest frames, as an overrun does.
      if (produced > consumed_ + buffer) consumed_ = produced - buffer;
      return static_cast<long>(produced - consumed_);
    }
    if (!hub_->paced_) return static_cast<long>(buffer);
    uint64_t played = ElapsedFrames();
    if (played > written_) {
      // An underrun: the device played silence meanwhile, so its clock starts over from what is written.
      startUs_ = NowUs() - written_ * 1000000u / platform::kPcmRate;
      played = written_;
    }
    uint64_t queued = written_ - played;
    // The room left is the buffer less the frames still queued, and 0 once the buffer is full.
    return static_cast<long>(queued >= buffer ? 0 : buffer - queued);
  }

  std::shared_ptr<MemoryPcm> hub_;
  platform::PcmDirection dir_;
  uint64_t startUs_;
  uint64_t consumed_ = 0, written_ = 0;
};

std::shared_ptr<MemoryPcm> MemoryPcm::Install() {
  auto hub = std::make_shared<MemoryPcm>();
  platform::SetPcmOpener([hub](platform::PcmDirection dir, unsigned* code,
                               std::string* text) -> std::unique_ptr<platform::PcmStream> {
    std::lock_guard<std::mutex> hold(hub->lock_);
    bool capture = dir == platform::PcmDirection::Capture;
    (capture ? hub->captureOpens_ : hub->playbackOpens_)++;
    // The open has been counted by now, so refused opens are included. A code of 0 means the open
    // succeeds.
    unsigned fail = capture ? hub->failCapture_ : hub->failPlayback_;
    if (fail) {
      if (code) *code = fail;
      if (text) *text = "memory device refused";
      return nullptr;
    }
    ++hub->open_;
    // The hub's lock is held here, so the stream's constructor must not take it. The destructor
    // takes back the count raised just above.
    return std::make_unique<MemoryStream>(hub, dir);
  });
  return hub;
}

void MemoryPcm::Uninstall() { platform::SetPcmOpener(nullptr); }

void MemoryPcm::SetPaced(bool paced) {
  std::lock_guard<std::mutex> hold(lock_);
  paced_ = paced;
}
void MemoryPcm::FailCaptureOpen(unsigned code) {
  std::lock_guard<std::mutex> hold(lock_);
  failCapture_ = code;
}
void MemoryPcm::FailPlaybackOpen(unsigned code) {
  std::lock_guard<std::mutex> hold(lock_);
  failPlayback_ = code;
}
// A nonzero value is returned by Available, Read and Write of every stream on this hub, including
// ones opened later; 0 lets them work again. Opening is not affected.
void MemoryPcm::BreakStreams(long err) {
  std::lock_guard<std::mutex> hold(lock_);
  broken_ = err;
}
void MemoryPcm::QueueCapture(const std::vector<int16_t>& samples) {
  std::lock_guard<std::mutex> hold(lock_);
  capture_.insert(capture_.end(), samples.begin(), samples.end());
}
std::vector<int16_t> MemoryPcm::Played() {
  std::lock_guard<std::mutex> hold(lock_);
  return played_;
}
size_t MemoryPcm::PlayedCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return played_.size();
}
// Only the record is emptied. The streams keep their own written_ counts, so paced playback goes
// on undisturbed.
void MemoryPcm::ClearPlayed() {
  std::lock_guard<std::mutex> hold(lock_);
  played_.clear();
}
int MemoryPcm::CaptureOpens() {
  std::lock_guard<std::mutex> hold(lock_);
  return captureOpens_;
}
int MemoryPcm::PlaybackOpens() {
  std::lock_guard<std::mutex> hold(lock_);
  return playbackOpens_;
}
int MemoryPcm::OpenStreams() {
  std::lock_guard<std::mutex> hold(lock_);
  return open_;
}

}  // namespace qmtest
