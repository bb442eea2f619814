// In-memory voice devices for tests: installed as the process's PCM opener, they play back into a recording
// and capture from a script of samples, paced like a real 16 kHz device (or as fast as asked).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_pcm.h"

namespace qmtest {

class MemoryPcm : public std::enable_shared_from_this<MemoryPcm> {
 public:
  // Creates the devices and installs them as the opener; the destructor of the returned holder's last copy
  // does not restore ALSA: call Uninstall (or let the MemoryPcmScope below do it).
  static std::shared_ptr<MemoryPcm> Install();
  static void Uninstall();

  // Real time (default): capture offers 16 frames per millisecond, playback drains as fast. Off: capture
  // offers everything scripted at once and playback always has room.
  void SetPaced(bool paced);
  // Opens fail with this positive error number (0: opens succeed).
  void FailCaptureOpen(unsigned code);
  void FailPlaybackOpen(unsigned code);
  // From the next look on, the open streams report this negative errno (0: healthy again).
  void BreakStreams(long err);

  // Samples the microphone hands out, in order, after what was queued before; silence follows.
  void QueueCapture(const std::vector<int16_t>& samples);
  // Everything written to playback streams so far.
  std::vector<int16_t> Played();
  size_t PlayedCount();
  void ClearPlayed();
  int CaptureOpens();
  int PlaybackOpens();
  int OpenStreams();

 private:
  friend class MemoryStream;
  std::mutex lock_;
  bool paced_ = true;
  unsigned failCapture_ = 0, failPlayback_ = 0;
  long broken_ = 0;
  std::vector<int16_t> capture_;
  size_t captureRead_ = 0;
  std::vector<int16_t> played_;
  int captureOpens_ = 0, playbackOpens_ = 0, open_ = 0;
};

// Installs memory devices for one test and restores ALSA afterwards.
struct MemoryPcmScope {
  std::shared_ptr<MemoryPcm> pcm = MemoryPcm::Install();
  ~MemoryPcmScope() { MemoryPcm::Uninstall(); }
  MemoryPcm* operator->() { return pcm.get(); }
};

}  // namespace qmtest
