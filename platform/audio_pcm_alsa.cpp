// Voice PCM streams on ALSA: non-blocking, S16_LE mono 16 kHz, 320-frame periods.
#include "platform/audio_pcm.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Opens ALSA streams set up for short voice blocks and keeps the process-wide opener and device
// names, guarded by one mutex. OpenPcm copies both under the lock, then calls either the installed
// opener or OpenAlsaPcm, which opens the device, has Configure negotiate the format and start
// capture, and wraps the handle in an AlsaStream. The stream polls without waiting and sends
// failed calls through Recover, which turns passing conditions into zero frames and hands other
// errors on.
std::mutex g_lock;
PcmOpener g_opener;
// Becomes true at the first use of the names; from then on a changed environment variable counts
// only when an empty name restores the default.
bool g_namesRead = false;
std::string g_captureName, g_playbackName;

// The device when none is set: $QUELMORA_AUDIO_DEVICE, else "default".
std::string DefaultName() {
  const char* env = std::getenv("QUELMORA_AUDIO_DEVICE");
  return env && *env ? env : "default";
}

// Called under g_lock.
void ReadNames() {
  if (g_namesRead) return;
  g_captureName = g_playbackName = DefaultName();
  g_namesRead = true;
}

class AlsaStream final : public PcmStream {
 public:
  AlsaStream(snd_pcm_t* pcm, PcmDirection direction, snd_pcm_uframes_t bufferFrames)
      : pcm_(pcm), direction_(direction), bufferFrames_(static_cast<long>(bufferFrames)) {}
  ~AlsaStream() override {
    // Stops at once, dropping what is still queued, as closing a voice device should.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  long Available() override {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) return Recover(static_cast<int>(avail));
    if (direction_ == PcmDirection::Playback) {
      // The device may have granted a larger buffer; keep at most four periods queued so latency stays
      // that of four blocks.
      long queued = bufferFrames_ - static_cast<long>(avail);
      // With a granted buffer of 4096 and 3000 free, 1096 frames are queued and 1280 - 1096 = 184
      // may be written; with 1400 queued the room is negative and becomes 0. Write does not apply
      // this cap, so the caller keeps to it by asking first.
      long room = static_cast<long>(kPcmBufferFrames) - queued;
      return room > 0 ? room : 0;
    }
    return static_cast<long>(avail);
  }

  long Read(int16_t* samples, long frames) override {
    if (frames <= 0) return 0;
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
    if (n < 0) return Recover(static_cast<int>(n));
    return static_cast<long>(n);
  }

  long Write(const int16_t* samples, long frames) override {
    if (frames <= 0) return 0;
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
    if (n < 0) return Recover(static_cast<int>(n));
    return static_cast<long>(n);
  }

 private:
  // Under- and overruns restart the stream: the caller just sees no frames in this pass.
  long Recover(int err) {
    // A non-blocking stream reports -EAGAIN when nothing can be moved now, which is no failure.
    if (err == -EAGAIN) return 0;
    if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
      int rc = snd_pcm_recover(pcm_, err, 1);
      if (rc < 0) return rc;
      // After an overrun, recovery leaves the stream prepared but not running. Playback starts
      // again with the next write because its threshold is 1; capture has no write to start it.
      if (direction_ == PcmDirection::Capture) snd_pcm_start(pcm_);
      return 0;
    }
    return err;
  }

  snd_pcm_t* pcm_;
  PcmDirection direction_;
  long bufferFrames_;
};

int Configure(snd_pcm_t* pcm, PcmDirection direction, snd_pcm_uframes_t* bufferFrames) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc < 0) return rc;
  if ((rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return rc;
  if ((rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return rc;
  if ((rc = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0) return rc;
  // Direction 0 asks for exactly this rate, so a device that cannot give it fails here rather than
  // running at another speed.
  if ((rc = snd_pcm_hw_params_set_rate(pcm, hw, kPcmRate, 0)) < 0) return rc;
  snd_pcm_uframes_t period = kPcmPeriodFrames;
  int dir = 0;
  // Period and buffer sizes are only requested: ALSA picks the nearest it supports, and the buffer
  // size in force is read back below.
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0) return rc;
  snd_pcm_uframes_t buffer = kPcmBufferFrames;
  if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return rc;
  if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) return rc;
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  *bufferFrames = buffer;

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0) return rc;
  // Playback starts with the first block written, as a wave device plays a buffer as soon as it has one.
  snd_pcm_sw_params_set_start_threshold(pcm, sw, direction == PcmDirection::Playback ? 1 : buffer);
  snd_pcm_sw_params_set_avail_min(pcm, sw, kPcmPeriodFrames);
  if ((rc = snd_pcm_sw_params(pcm, sw)) < 0) return rc;
  if ((rc = snd_pcm_prepare(pcm)) < 0) return rc;
  // Capture has to run before the owner polls, since Available reports frames only once the device
  // is recording.
  if (direction == PcmDirection::Capture && (rc = snd_pcm_start(pcm)) < 0) return rc;
  return 0;
}

}  // namespace

std::unique_ptr<PcmStream> OpenAlsaPcm(const std::string& device, PcmDirection direction, unsigned* errorCode,
                                       std::string* errorText) {
  snd_pcm_t* pcm = nullptr;
  snd_pcm_stream_t stream = direction == PcmDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int rc = snd_pcm_open(&pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
  snd_pcm_uframes_t buffer = 0;
  if (rc >= 0) {
    rc = Configure(pcm, direction, &buffer);
    if (rc < 0) {
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
  }
  if (rc < 0) {
    if (errorCode) *errorCode = static_cast<unsigned>(-rc);
    if (errorText) *errorText = snd_strerror(rc);
    return nullptr;
  }
  return std::make_unique<AlsaStream>(pcm, direction, buffer);
}

std::unique_ptr<PcmStream> OpenPcm(PcmDirection direction, unsigned* errorCode, std::string* errorText) {
  PcmOpener opener;
  std::string name;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The copy lets the opener run after the lock is released: it may then call PcmDeviceName or
    // SetPcmOpener, which take the same non-recursive mutex, and another thread may replace
    // g_opener meanwhile.
    opener = g_opener;
    ReadNames();
    name = direction == PcmDirection::Capture ? g_captureName : g_playbackName;
  }
  if (opener) return opener(direction, errorCode, errorText);
  return OpenAlsaPcm(name, direction, errorCode, errorText);
}

void SetPcmOpener(PcmOpener opener) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_opener = std::move(opener);
}

void SetPcmDeviceName(PcmDirection direction, const std::string& name) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Reads the defaults first; otherwise a later ReadNames would overwrite the name set here.
  ReadNames();
  (direction == PcmDirection::Capture ? g_captureName : g_playbackName) = name.empty() ? DefaultName() : name;
}

void SetPcmDeviceName(const std::string& name) {
  SetPcmDeviceName(PcmDirection::Capture, name);
  SetPcmDeviceName(PcmDirection::Playback, name);
}

std::string PcmDeviceName(PcmDirection direction) {
  std::lock_guard<std::mutex> hold(g_lock);
  ReadNames();
  return direction == PcmDirection::Capture ? g_captureName : g_playbackName;
}

}  // namespace platform
