// The console's frame source and injector on the X11 display.
#pragma once
#include <memory>
#include <string>

#include "desk/desk_frame_source.h"
#include "desk/desk_input.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace qm {

// The whole root window scaled to the width limit, the cursor drawn in at the pointer. From one capture to the next
// into the same DeskCapture only the tiles whose screen pixels or cursor changed are scaled again and marked, so a
// still screen costs one comparison of the grab with the last one.
class DeskX11FrameSource : public DeskFrameSource {
 public:
  bool Open(const std::string& display, std::string& error) { return screen_.Open(display, error); }
  bool CaptureDesktop(DeskCapture& capture, int widthLimit) override;

 private:
  void CaptureWhole(DeskCapture& capture, int vw, int vh, int width, int height);
  void MarkCursorTiles(const DeskPicture& picture, int vw, std::vector<uint8_t>& changed) const;

  platform::ScreenCapture screen_;
  platform::CursorImage cursor_, drawnCursor_;
  DeskScaler scaler_;
  std::vector<uint32_t> previous_;  // the last grab, row by row without padding
  int previousWidth_ = 0, previousHeight_ = 0;
  uint64_t serial_ = 0;  // of the capture filled last
  // Per tile column and row of the picture: the source columns and rows it is made from.
  std::vector<int> columnFrom_, columnTo_, rowFrom_, rowTo_;
};

// Draws a premultiplied ARGB cursor image into the picture: its hot spot at the pointer's place in the picture,
// scaled with the picture.
void DrawCursorInto(DeskPicture& picture, const platform::CursorImage& cursor, int virtualWidth);

class DeskX11Injector : public DeskInputInjector {
 public:
  bool Open(const std::string& display, std::string& error) { return input_.Open(display, error); }
  void MouseMove(uint16_t x, uint16_t y) override;
  void MouseButton(int button, bool down) override;
  void Wheel(int16_t delta) override;
  void Key(uint16_t virtualKey, bool down, bool extended) override;
  void TextUnit(char16_t unit) override;

 private:
  platform::InputInjector input_;
  int wheelRest_ = 0;         // part of a notch not yet turned
  char16_t highSurrogate_ = 0;
};

// Factories for the server's settings: a source or injector on $DISPLAY, or null when it cannot be opened.
std::unique_ptr<DeskFrameSource> MakeDeskX11FrameSource();
std::unique_ptr<DeskInputInjector> MakeDeskX11Injector();

}  // namespace qm
