// The audio thread's body and the file events, shared by host and member.
#include "conference/engine/conf_voice.h"

#include "conference/engine/conf_constants.h"
#include "conference/media/audio_in.h"
#include "conference/media/audio_out.h"

namespace qmconf {

// Runs the audio devices for as long as wait returns true, and turns file results into window
// events. RunVoice opens the output, then the microphone, which is given onMic; it refreshes the
// level and the speaking count each round and closes both in reverse order. The output is shared
// through parts, so it is touched only under audioLock. The event builders keep no state and hand
// ownership of the events to their caller.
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
    // Held only to the end of the loop body; the wait in the condition runs without it, so other
    // threads can take the lock meanwhile.
    std::lock_guard<std::mutex> g(parts.audioLock);
    if (parts.audioOut) parts.speakingCount = parts.audioOut->SpeakingCount();
  } while (wait(kAudioStatsMs));
  mic.Close();
  parts.micAvailable = false;
  std::lock_guard<std::mutex> g(parts.audioLock);
  if (parts.audioOut) parts.audioOut->Close();
  parts.audioOut.reset();
}

std::vector<std::unique_ptr<ConfEvent>> FileEvents(uint8_t sender, const std::string& name,
                                                   const FileDataResult& result) {
  std::vector<std::unique_ptr<ConfEvent>> out;
  if (result.report) {
    auto ev = std::make_unique<ConfEvent>();
    ev->kind = ConfEventKind::FileProgress;
    ev->memberId = sender;
    ev->name = name;
    ev->percent = result.percent;
    ev->text = result.fileName;
    ev->fileSize = result.size;
    out.push_back(std::move(ev));
  }
  // Not an else: a result that both reports and finishes gives the progress event first, then the
  // received one.
  if (result.done) {
    auto ev = std::make_unique<ConfEvent>();
    ev->kind = ConfEventKind::FileReceived;
    ev->memberId = sender;
    ev->name = name;
    ev->text = result.fileName;
    ev->path = result.path;
    ev->fileSize = result.size;
    out.push_back(std::move(ev));
  }
  return out;
}

std::vector<std::unique_ptr<ConfEvent>> FileBeginEvents(uint8_t sender, const std::string& name,
                                                        const std::string& fileName, const FileBeginResult& result) {
  // Tested before noticeDue, since a file completed at its begin is reported whether or not a
  // notice is due.
  if (result.outcome == FileBeginOutcome::Completed) return FileEvents(sender, name, result.completed);
  std::vector<std::unique_ptr<ConfEvent>> out;
  if (!result.noticeDue) return out;
  const char* why = nullptr;
  switch (result.outcome) {
    case FileBeginOutcome::SenderBusy:
    case FileBeginOutcome::AllBusy:
      why = "同时在收的文件太多";
      break;
    case FileBeginOutcome::NoRoom:
      why = "磁盘空间不够";
      break;
    default:
      return out;
  }
  auto ev = std::make_unique<ConfEvent>();
  ev->kind = ConfEventKind::Notice;
  ev->memberId = sender;
  ev->name = name;
  // Sanitizing comes before the cut because replacing bad bytes can lengthen the name; 120 bytes
  // hold 40 Chinese characters of three bytes each.
  ev->text = "没有接收" + (name.empty() ? std::string() : " " + name + " 发来的") + "“" +
             CutUtf8(SanitizeUtf8(fileName), 120) + "”：" + why;
  out.push_back(std::move(ev));
  return out;
}

}  // namespace qmconf
