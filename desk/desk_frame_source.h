// Where a session's pictures come from: the X11 screen in the console, synthetic pictures in tests.
#pragma once
#include <cstdint>
#include <vector>

#include "desk/desk_image.h"

namespace qm {

// One capture: the whole desktop scaled to the width limit with the cursor drawn in.
struct DeskCapture {
  DeskPicture picture;
  bool black = false;  // no usable desktop
  bool cursorShowing = false;
  int cursorX = 0, cursorY = 0;  // the cursor's position on the screen, for the version-1 hash
  // One flag per 32 x 32 tile of the picture: set where it may differ from the previous capture into this same
  // object. Empty: anything may have changed.
  std::vector<uint8_t> changed;
  uint64_t serial = 0;  // set by a source that updates the picture in place from one capture to the next
};

class DeskFrameSource {
 public:
  virtual ~DeskFrameSource() = default;
  // Fills the capture; false only when the screen cannot be had at all.
  virtual bool CaptureDesktop(DeskCapture& capture, int widthLimit) = 0;
};

}  // namespace qm
