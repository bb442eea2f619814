// A scripted camera for tests: installed as the process's video opener, it answers opens with a chosen
// result and reads from a script of frames and read results.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/video_capture.h"

namespace qmtest {

class FakeCamera : public std::enable_shared_from_this<FakeCamera> {
 public:
  static std::shared_ptr<FakeCamera> Install();
  static void Uninstall();

  // What the next opens answer; Ok by default, with the size given here (0 x 0 reads as the requested size).
  void SetOpenResult(platform::VideoOpenResult result);
  void SetSize(int width, int height);
  // Pause of each read before it answers (default 30 ms, never more than the read's own wait).
  void SetFrameIntervalMs(int ms);
  // Script of reads: a frame, or a bare result (NoFrame, BadFrame, Failed). When the script is empty, reads
  // repeat the last frame given (a grey frame of the open size when none was), or fail after
  // FailWhenEmpty(true).
  void PushFrame(const platform::VideoFrame& frame);
  void PushResult(platform::VideoReadResult result);
  void FailWhenEmpty(bool fail);

  // A frame of the given size filled with one BGR colour.
  static platform::VideoFrame SolidFrame(int width, int height, uint8_t b, uint8_t g, uint8_t r);

  int Opens();
  int Reads();
  int OpenSources();  // sources not yet destroyed
  int LastRequestedWidth();
  int LastRequestedHeight();

 private:
  friend class FakeSource;
  struct Step {
    platform::VideoReadResult result;
    platform::VideoFrame frame;
  };
  std::mutex lock_;
  platform::VideoOpenResult openResult_ = platform::VideoOpenResult::Ok;
  int width_ = 640, height_ = 360;
  int intervalMs_ = 30;
  std::deque<Step> script_;
  platform::VideoFrame last_;
  bool haveLast_ = false;
  bool failWhenEmpty_ = false;
  int opens_ = 0, reads_ = 0, sources_ = 0;
  int reqWidth_ = 0, reqHeight_ = 0;
};

struct FakeCameraScope {
  std::shared_ptr<FakeCamera> camera = FakeCamera::Install();
  ~FakeCameraScope() { FakeCamera::Uninstall(); }
  FakeCamera* operator->() { return camera.get(); }
};

}  // namespace qmtest
