// The conference microphone: 20 ms blocks of 16 kHz mono PCM handed to a callback, with a level meter.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_pcm.h"

class AudioIn {
 public:
  // Receives every recorded block (640 bytes) on the capture thread; must not block.
  using Callback = std::function<void(const uint8_t* bytes, size_t length)>;

  AudioIn() = default;
  ~AudioIn();
  AudioIn(const AudioIn&) = delete;
  AudioIn& operator=(const AudioIn&) = delete;

  // True at once while already running (the new callback is then ignored). On failure `error` holds
  // "打开麦克风失败（错误 N），可以只听不说".
  bool Open(Callback callback, std::string* error);
  // Idempotent; must not run on the capture thread (it joins it).
  void Close();
  // 0 to 100; 0 after Close.
  int32_t Level() const { return level_.load(); }

  // Level of one block of samples: RMS * 100 / 8000 in integer arithmetic, at most 100.
  static int32_t BlockLevel(const int16_t* samples, int count);

 private:
  void CaptureLoop();

  std::unique_ptr<platform::PcmStream> device_;
  std::array<std::vector<uint8_t>, 4> blocks_;
  Callback callback_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> level_{0};
};
