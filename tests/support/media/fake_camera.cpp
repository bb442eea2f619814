// A scripted camera for tests.
#include "tests/support/media/fake_camera.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qmtest {

// One opened device. Its size is fixed at the open, so a later SetSize affects only sources opened
// after it. The script, the last frame and the counters live in the camera, and all sources share
// them under its lock.
class FakeSource final : public platform::VideoSource {
 public:
  // The opener constructs this while holding the camera's lock, so the constructor must not lock
  // it again.
  FakeSource(std::shared_ptr<FakeCamera> cam, int w, int h) : cam_(std::move(cam)), w_(w), h_(h) {}
  ~FakeSource() override {
    std::lock_guard<std::mutex> hold(cam_->lock_);
    --cam_->sources_;
  }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  std::string FormatName() const override { return "FAKE"; }

  platform::VideoReadResult Read(platform::VideoFrame* frame, int timeoutMs) override {
    int interval;
    {
      std::lock_guard<std::mutex> hold(cam_->lock_);
      interval = cam_->intervalMs_;
    }
    // The pause is taken without the lock, so a test can push steps or read counters meanwhile. It
    // is the smaller of the two times and at least 0: an interval of 30 with a timeout of 10 waits
    // 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, std::min(interval, timeoutMs))));
    std::lock_guard<std::mutex> hold(cam_->lock_);
    ++cam_->reads_;
    if (!cam_->script_.empty()) {
      FakeCamera::Step step = std::move(cam_->script_.front());
      cam_->script_.pop_front();
      // A bare result leaves the caller's frame and the remembered last frame untouched.
      if (step.result != platform::VideoReadResult::Frame) return step.result;
      // The copy for later repeats has to be made before the step's frame is moved out to the
      // caller.
      cam_->last_ = step.frame;
      cam_->haveLast_ = true;
      *frame = std::move(step.frame);
      return platform::VideoReadResult::Frame;
    }
    // This is tested before the repeat, so FailWhenEmpty(true) wins even when a last frame exists.
    if (cam_->failWhenEmpty_) return platform::VideoReadResult::Failed;
    if (!cam_->haveLast_) {
      cam_->last_ = FakeCamera::SolidFrame(w_, h_, 128, 128, 128);
      cam_->haveLast_ = true;
    }
    *frame = cam_->last_;
    return platform::VideoReadResult::Frame;
  }

 private:
  std::shared_ptr<FakeCamera> cam_;
  int w_, h_;
};

// The opener holds a reference to the camera, and so does each source. The camera therefore
// outlives the test's own pointer until the opener is replaced and the sources are gone.
std::shared_ptr<FakeCamera> FakeCamera::Install() {
  auto cam = std::make_shared<FakeCamera>();
  platform::SetVideoCaptureOpener([cam](int width, int height, std::unique_ptr<platform::VideoSource>* out,
                                        std::string* detail) {
    std::lock_guard<std::mutex> hold(cam->lock_);
    // Opens and requested sizes are recorded before the result is checked, so refused opens count
    // too.
    ++cam->opens_;
    cam->reqWidth_ = width;
    cam->reqHeight_ = height;
    if (cam->openResult_ != platform::VideoOpenResult::Ok) {
      if (detail) *detail = "fake camera refused";
      return cam->openResult_;
    }
    // The set size applies only when both sides are positive; with SetSize(320, 0) the source
    // takes the requested width and height.
    int w = cam->width_ > 0 && cam->height_ > 0 ? cam->width_ : width;
    int h = cam->width_ > 0 && cam->height_ > 0 ? cam->height_ : height;
    ++cam->sources_;
    *out = std::make_unique<FakeSource>(cam, w, h);
    return platform::VideoOpenResult::Ok;
  });
  return cam;
}

void FakeCamera::Uninstall() { platform::SetVideoCaptureOpener(nullptr); }

void FakeCamera::SetOpenResult(platform::VideoOpenResult result) {
  std::lock_guard<std::mutex> hold(lock_);
  openResult_ = result;
}
void FakeCamera::SetSize(int width, int height) {
  std::lock_guard<std::mutex> hold(lock_);
  width_ = width;
  height_ = height;
}
void FakeCamera::SetFrameIntervalMs(int ms) {
  std::lock_guard<std::mutex> hold(lock_);
  intervalMs_ = ms;
}
void FakeCamera::PushFrame(const platform::VideoFrame& frame) {
  std::lock_guard<std::mutex> hold(lock_);
  script_.push_back({platform::VideoReadResult::Frame, frame});
}
void FakeCamera::PushResult(platform::VideoReadResult result) {
  std::lock_guard<std::mutex> hold(lock_);
  script_.push_back({result, {}});
}
void FakeCamera::FailWhenEmpty(bool fail) {
  std::lock_guard<std::mutex> hold(lock_);
  failWhenEmpty_ = fail;
}
platform::VideoFrame FakeCamera::SolidFrame(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  platform::VideoFrame f;
  f.width = width;
  f.height = height;
  f.stride = width * 3;
  f.bgr.resize(static_cast<size_t>(width) * height * 3);
  // Rows are packed without padding: a width of 2 gives a stride of 6. An empty buffer skips the
  // loop, since 2 < 0 is false.
  for (size_t i = 0; i + 2 < f.bgr.size(); i += 3) {
    f.bgr[i] = b;
    f.bgr[i + 1] = g;
    f.bgr[i + 2] = r;
  }
  return f;
}
int FakeCamera::Opens() {
  std::lock_guard<std::mutex> hold(lock_);
  return opens_;
}
int FakeCamera::Reads() {
  std::lock_guard<std::mutex> hold(lock_);
  return reads_;
}
int FakeCamera::OpenSources() {
  std::lock_guard<std::mutex> hold(lock_);
  return sources_;
}
int FakeCamera::LastRequestedWidth() {
  std::lock_guard<std::mutex> hold(lock_);
  return reqWidth_;
}
int FakeCamera::LastRequestedHeight() {
  std::lock_guard<std::mutex> hold(lock_);
  return reqHeight_;
}

}  // namespace qmtest
