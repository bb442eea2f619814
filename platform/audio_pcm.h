// Voice PCM streams: S16_LE mono 16000 Hz in periods of 320 frames (20 ms), four periods per stream.
// ALSA underneath; a process-wide opener that tests replace with in-memory streams.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class PcmDirection { Capture, Playback };

inline constexpr unsigned kPcmRate = 16000;         // frames per second
inline constexpr unsigned kPcmPeriodFrames = 320;   // 20 ms, one conference audio block
inline constexpr unsigned kPcmPeriods = 4;          // blocks the device holds at once
inline constexpr unsigned kPcmBufferFrames = kPcmPeriodFrames * kPcmPeriods;

// One open stream. Calls never block: the owner polls, as the voice threads sleep between passes.
// Not thread-safe; one thread uses a stream.
class PcmStream {
 public:
  virtual ~PcmStream() = default;
  // Frames that can be read (capture) or written (playback) now; negative errno when the stream failed.
  virtual long Available() = 0;
  // Reads up to `frames` frames; returns the count read (0 when none waits) or a negative errno.
  virtual long Read(int16_t* samples, long frames) = 0;
  // Writes up to `frames` frames; returns the count taken (0 when the buffer is full) or a negative errno.
  virtual long Write(const int16_t* samples, long frames) = 0;
};

// Opens a stream on the device named by the setting below. On failure returns null, sets `errorCode` to a
// positive error number (errno of the open) and `errorText` to the library's own words.
using PcmOpener = std::function<std::unique_ptr<PcmStream>(PcmDirection direction, unsigned* errorCode,
                                                           std::string* errorText)>;

std::unique_ptr<PcmStream> OpenPcm(PcmDirection direction, unsigned* errorCode, std::string* errorText);

// Replaces the opener for the whole process (tests); an empty function restores ALSA.
void SetPcmOpener(PcmOpener opener);

// The ALSA device name used for a direction. The default is $QUELMORA_AUDIO_DEVICE when set, else "default"
// (which reaches PulseAudio or PipeWire where they run). Setting an empty name restores the default.
void SetPcmDeviceName(PcmDirection direction, const std::string& name);
void SetPcmDeviceName(const std::string& name);  // both directions
std::string PcmDeviceName(PcmDirection direction);

// The ALSA implementation itself, whatever opener is installed.
std::unique_ptr<PcmStream> OpenAlsaPcm(const std::string& device, PcmDirection direction, unsigned* errorCode,
                                       std::string* errorText);

}  // namespace platform
