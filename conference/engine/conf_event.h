// What the conference engines report to their window: event records and the window's receiving interface.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "conference/engine/conf_pictures.h"
#include "conference/engine/conf_protocol.h"

namespace qmconf {

enum class ConfEventKind : int32_t {
  MemberJoined = 1,
  MemberLeft = 2,
  PictureReceived = 3,
  FileProgress = 4,
  FileReceived = 5,
  ChatReceived = 7,
  Notice = 8,
};

struct ConfEvent {
  ConfEventKind kind = ConfEventKind::Notice;
  int32_t memberId = -1;
  std::string name;
  std::string text;
  std::string path;
  ConfBitmapPtr picture;  // owned by the event until the window takes it
  int32_t width = 0;
  int32_t height = 0;
  int32_t percent = 0;
  uint64_t fileSize = 0;  // the announced size of a file being received
  int64_t timeMs = 0;     // 0 or less means now
};

// The window side. Both calls come from engine threads and must not block; the window's implementation hands
// them to its own thread. PostEvent returns false when the window is gone (the event is then freed by the
// caller's unique_ptr).
class ConfEventSink {
 public:
  virtual ~ConfEventSink() = default;
  virtual bool PostEvent(std::unique_ptr<ConfEvent> event) = 0;
  // A new camera picture or camera state (no payload).
  virtual void PostFrame() = 0;
};

}  // namespace qmconf
