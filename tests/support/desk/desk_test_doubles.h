// A frame source whose picture the test paints, and an injector that records what it was asked to inject.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/desk_frame_source.h"
#include "desk/desk_input.h"

namespace qmtest {

// The scene every session's source shows: a full-size picture the test changes at will.
struct DeskScene {
  std::mutex mutex;
  qm::DeskPicture screen;  // the "desktop" at full size
  bool black = false;
  bool failCapture = false;
  bool cursorShowing = false;
  int cursorX = 0, cursorY = 0;
  std::atomic<int> captures{0};
  std::atomic<int> sources{0};  // sources made (one per accepted session)

  void Fill(int width, int height, uint32_t colour) {
    std::lock_guard<std::mutex> lock(mutex);
    screen.width = width;
    screen.height = height;
    screen.pixels.assign(static_cast<size_t>(width) * height, colour);
  }
  // Changes the picture in one step, so no capture sees half of the change.
  template <typename F>
  void Update(F change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(screen);
  }
  void FillRect(int x, int y, int w, int h, uint32_t colour) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int yy = y; yy < y + h && yy < screen.height; ++yy) {
      for (int xx = x; xx < x + w && xx < screen.width; ++xx) {
        if (xx >= 0 && yy >= 0) screen.pixels[static_cast<size_t>(yy) * screen.width + xx] = colour;
      }
    }
  }
};

class SyntheticFrameSource : public qm::DeskFrameSource {
 public:
  explicit SyntheticFrameSource(std::shared_ptr<DeskScene> scene) : scene_(std::move(scene)) { scene_->sources++; }
  bool CaptureDesktop(qm::DeskCapture& capture, int widthLimit) override {
    std::lock_guard<std::mutex> lock(scene_->mutex);
    scene_->captures++;
    if (scene_->failCapture || scene_->screen.width <= 0) return false;
    int w = 0, h = 0;
    qm::DeskScaledSize(scene_->screen.width, scene_->screen.height, widthLimit, w, h);
    if (scene_->black) {
      capture.picture.width = w;
      capture.picture.height = h;
      capture.picture.pixels.assign(static_cast<size_t>(w) * h, 0xFF000000u);
    } else {
      qm::DeskScalePicture(scene_->screen.pixels.data(), scene_->screen.width, scene_->screen.height,
                           scene_->screen.width, capture.picture, w, h);
    }
    capture.black = qm::IsFrameBlack(capture.picture.pixels.data(), w, h);
    capture.cursorShowing = scene_->cursorShowing;
    capture.cursorX = scene_->cursorX;
    capture.cursorY = scene_->cursorY;
    return true;
  }

 private:
  std::shared_ptr<DeskScene> scene_;
};

// One recorded injection as text: "move x y", "button b 1|0", "wheel d", "key vk 1|0 ext", "text u".
struct InjectionLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

class RecordingInjector : public qm::DeskInputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectionLog> log) : log_(std::move(log)) {}
  void MouseMove(uint16_t x, uint16_t y) override { log_->Add("move " + std::to_string(x) + " " + std::to_string(y)); }
  void MouseButton(int b, bool down) override { log_->Add("button " + std::to_string(b) + (down ? " 1" : " 0")); }
  void Wheel(int16_t d) override { log_->Add("wheel " + std::to_string(d)); }
  void Key(uint16_t vk, bool down, bool ext) override {
    log_->Add("key " + std::to_string(vk) + (down ? " 1" : " 0") + (ext ? " ext" : ""));
  }
  void TextUnit(char16_t u) override { log_->Add("text " + std::to_string(static_cast<int>(u))); }

 private:
  std::shared_ptr<InjectionLog> log_;
};

}  // namespace qmtest
