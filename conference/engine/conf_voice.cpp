// The audio thread's body and the file events, shared by host and member.
#include "conference/engine/conf_voice.h"

#include "conference/engine/conf_constants.h"
#include "conference/media/audio_in.h"
#include "conference/media/audio_out.h"

namespace qmconf {

void RunVoice(VoiceParts parts, std::function<void(const uint8_t*, size_t)> onMic, std::function<bool(int)> wait) {
  std::string ignored;
  {
    std::lock_guard<std::mutex> g(parts.audioLock);
    parts.audioOut = std::make_shared<AudioOut>();
    parts.audioOut->Open(&ignored);
  }
  AudioIn mic;
  parts.micAvailable = mic.Open(std::move(onMic), &ignored);
  do {
    parts.micLevel = mic.Level();
    std::lock_guard<std::mutex> g(parts.audioLock);
    if (parts.audioOut) parts.speakingCount = parts.audioOut->SpeakingCount();
  } while (wait(kAudioStatsMs));
  mic.Close();
  parts.micAvailable = false;
  std::lock_guard<std::mutex> g(parts.audioLock);
  if (parts.audioOut) parts.audioOut->Close();
  parts.audioOut.reset();
}

std::vector<std::unique_ptr<ConfEvent>> FileEvents(uint8_t sender, const FileDataResult& result) {
  std::vector<std::unique_ptr<ConfEvent>> out;
  if (result.report) {
    auto ev = std::make_unique<ConfEvent>();
    ev->kind = ConfEventKind::FileProgress;
    ev->memberId = sender;
    ev->percent = result.percent;
    ev->text = result.fileName;
    out.push_back(std::move(ev));
  }
  if (result.done) {
    auto ev = std::make_unique<ConfEvent>();
    ev->kind = ConfEventKind::FileReceived;
    ev->memberId = sender;
    ev->text = result.fileName;
    ev->path = result.path;
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace qmconf
