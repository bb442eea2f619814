// X11 frame source and injector: scaling, cursor drawing, wheel notches and UTF-16 text.
#include "desk/desk_x11.h"

#include <cmath>

namespace qm {

void DrawCursorInto(DeskPicture& picture, const platform::CursorImage& cursor, int virtualWidth) {
  if (!cursor.showing || cursor.width <= 0 || cursor.height <= 0 || virtualWidth <= 0 || picture.width <= 0) return;
  double scale = static_cast<double>(picture.width) / virtualWidth;
  int dw = std::max(1, static_cast<int>(cursor.width * scale + 0.5));
  int dh = std::max(1, static_cast<int>(cursor.height * scale + 0.5));
  int px = static_cast<int>(cursor.x * scale) - static_cast<int>(cursor.xhot * scale + 0.5);
  int py = static_cast<int>(cursor.y * scale) - static_cast<int>(cursor.yhot * scale + 0.5);
  for (int y = 0; y < dh; ++y) {
    int ty = py + y;
    if (ty < 0 || ty >= picture.height) continue;
    int sy = std::min(cursor.height - 1, y * cursor.height / dh);
    for (int x = 0; x < dw; ++x) {
      int tx = px + x;
      if (tx < 0 || tx >= picture.width) continue;
      int sx = std::min(cursor.width - 1, x * cursor.width / dw);
      uint32_t c = cursor.argb[static_cast<size_t>(sy) * cursor.width + sx];
      uint32_t a = c >> 24;
      if (a == 0) continue;
      uint32_t& d = picture.pixels[static_cast<size_t>(ty) * picture.width + tx];
      uint32_t out = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        uint32_t s = (c >> shift) & 0xFF, b = (d >> shift) & 0xFF;
        uint32_t v = s + b * (255 - a) / 255;  // premultiplied source over the picture
        out |= std::min<uint32_t>(v, 255) << shift;
      }
      d = out;
    }
  }
}

bool DeskX11FrameSource::CaptureDesktop(DeskCapture& capture, int widthLimit) {
  if (!screen_.Grab()) return false;
  int vw = screen_.Width(), vh = screen_.Height();
  int width = 0, height = 0;
  DeskScaledSize(vw, vh, widthLimit, width, height);
  DeskScalePicture(screen_.Pixels(), vw, vh, screen_.Stride(), capture.picture, width, height);
  capture.black = IsFrameBlack(capture.picture.pixels.data(), width, height);
  capture.cursorShowing = false;
  if (screen_.Cursor(cursor_)) {
    capture.cursorShowing = cursor_.showing;
    capture.cursorX = cursor_.x;
    capture.cursorY = cursor_.y;
    if (!capture.black) DrawCursorInto(capture.picture, cursor_, vw);
  }
  return true;
}

void DeskX11Injector::MouseMove(uint16_t x, uint16_t y) {
  int w = input_.ScreenWidth(), h = input_.ScreenHeight();
  if (w <= 0 || h <= 0) return;
  input_.MoveTo(static_cast<int>(static_cast<int64_t>(x) * (w - 1) / 65535),
                static_cast<int>(static_cast<int64_t>(y) * (h - 1) / 65535));
}

void DeskX11Injector::MouseButton(int button, bool down) {
  // Windows numbers right 2 and middle 3; X has them the other way round.
  static const int kXButton[4] = {0, 1, 3, 2};
  if (button < 1 || button > 3) return;
  input_.Button(kXButton[button], down);
}

void DeskX11Injector::Wheel(int16_t delta) {
  // X turns a wheel in whole notches (buttons 4 up, 5 down); smaller deltas add up until a notch is reached.
  wheelRest_ += delta;
  while (wheelRest_ >= 120) {
    input_.Button(4, true);
    input_.Button(4, false);
    wheelRest_ -= 120;
  }
  while (wheelRest_ <= -120) {
    input_.Button(5, true);
    input_.Button(5, false);
    wheelRest_ += 120;
  }
}

void DeskX11Injector::Key(uint16_t virtualKey, bool down, bool) {
  unsigned long keysym = platform::VirtualKeyToKeysym(virtualKey);
  if (keysym != 0) input_.Key(keysym, down);
}

void DeskX11Injector::TextUnit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    highSurrogate_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (highSurrogate_) {
      uint32_t cp = 0x10000u + ((static_cast<uint32_t>(highSurrogate_) - 0xD800u) << 10) + (unit - 0xDC00u);
      input_.TypeCodepoint(cp);
    }
    highSurrogate_ = 0;
    return;
  }
  highSurrogate_ = 0;
  input_.TypeCodepoint(unit);
}

std::unique_ptr<DeskFrameSource> MakeDeskX11FrameSource() {
  auto source = std::make_unique<DeskX11FrameSource>();
  std::string error;
  if (!source->Open("", error)) return nullptr;
  return source;
}

std::unique_ptr<DeskInputInjector> MakeDeskX11Injector() {
  auto injector = std::make_unique<DeskX11Injector>();
  std::string error;
  if (!injector->Open("", error)) return nullptr;
  return injector;
}

}  // namespace qm
