// What host and member do alike: the audio thread's body (speaker, microphone, meters) and the events of a
// file being received.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "conference/engine/conf_event.h"
#include "conference/engine/received_file.h"

namespace qmconf {

class AudioOut;

// The engine members the audio thread works on.
struct VoiceParts {
  std::mutex& audioLock;
  std::shared_ptr<AudioOut>& audioOut;
  std::atomic<bool>& micAvailable;
  std::atomic<int32_t>& micLevel;
  std::atomic<int32_t>& speakingCount;
};

// Opens the player (under the audio lock) and the microphone (its blocks to onMic), then every 120 ms copies the
// microphone level and the speaking count while wait(ms) returns true; closes both at the end. Open errors are
// dropped: the conference goes on without that direction.
void RunVoice(VoiceParts parts, std::function<void(const uint8_t*, size_t)> onMic, std::function<bool(int)> wait);

// The FileProgress and FileReceived events that one data frame (or an empty file's begin frame) calls for; name
// is the sender's as the side knows it.
std::vector<std::unique_ptr<ConfEvent>> FileEvents(uint8_t sender, const std::string& name,
                                                   const FileDataResult& result);
// The events a begin frame calls for: an empty file's completion, or the notice of a refused file.
std::vector<std::unique_ptr<ConfEvent>> FileBeginEvents(uint8_t sender, const std::string& name,
                                                        const std::string& fileName, const FileBeginResult& result);

}  // namespace qmconf
