// X11 frame source and injector: scaling, cursor drawing, wheel notches and UTF-16 text.
#include "desk/desk_x11.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "desk/desk_constants.h"

namespace qm {
namespace {

// The picture's rectangle the cursor covers when drawn by DrawCursorInto; empty when it is not drawn.
DeskTileRect CursorRect(const DeskPicture& picture, const platform::CursorImage& cursor, int virtualWidth) {
  if (!cursor.showing || cursor.width <= 0 || cursor.height <= 0 || virtualWidth <= 0 || picture.width <= 0) return {};
  // One factor serves both axes. On a 1920-wide screen shown 960 wide it is 0.5, so a 24-pixel
  // cursor becomes 12 pixels; the minimum of 1 keeps a tiny cursor visible.
  double scale = static_cast<double>(picture.width) / virtualWidth;
  int dw = std::max(1, static_cast<int>(cursor.width * scale + 0.5));
  int dh = std::max(1, static_cast<int>(cursor.height * scale + 0.5));
  // The position is cut down and the hotspot rounded, each on its own: at x 100 with hotspot 5 and
  // scale 0.5 this gives 50 - 3 = 47. The result may be negative or beyond the picture, so users
  // of the rectangle have to clip it.
  int px = static_cast<int>(cursor.x * scale) - static_cast<int>(cursor.xhot * scale + 0.5);
  int py = static_cast<int>(cursor.y * scale) - static_cast<int>(cursor.yhot * scale + 0.5);
  return {px, py, dw, dh};
}

}  // namespace

void DrawCursorInto(DeskPicture& picture, const platform::CursorImage& cursor, int virtualWidth) {
  const DeskTileRect at = CursorRect(picture, cursor, virtualWidth);
  if (at.width <= 0) return;
  const int dw = at.width, dh = at.height, px = at.x, py = at.y;
  for (int y = 0; y < dh; ++y) {
    int ty = py + y;
    // Clipped pixel by pixel, so a cursor hanging over an edge still shows the part that lies
    // inside.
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
        // The source is not multiplied by its alpha again: with s 128, a 128 and b 200 the result
        // is 128 + 99 = 227. The cap at 255 below keeps a source brighter than its alpha allows
        // from carrying into the next channel.
        uint32_t v = s + b * (255 - a) / 255;  // premultiplied source over the picture
        out |= std::min<uint32_t>(v, 255) << shift;
      }
      d = out;
    }
  }
}

namespace {

// The pixels are compared last, so a cursor that merely moved is found different without reading
// its image.
bool SameCursor(const platform::CursorImage& a, const platform::CursorImage& b) {
  return a.showing == b.showing && a.x == b.x && a.y == b.y && a.xhot == b.xhot && a.yhot == b.yhot &&
         a.width == b.width && a.height == b.height && a.argb == b.argb;
}

// Sets the flag of every tile the rectangle touches and clears none, so several rectangles can be
// gathered in one list. `changed` must already hold one entry per tile, row by row, with partial
// tiles at the right and bottom counted.
void MarkRect(const DeskPicture& picture, const DeskTileRect& r, std::vector<uint8_t>& changed) {
  if (r.width <= 0 || r.height <= 0) return;
  const int across = (picture.width + kDeskTileSize - 1) / kDeskTileSize;
  const int down = (picture.height + kDeskTileSize - 1) / kDeskTileSize;
  const int c0 = std::max(0, r.x / kDeskTileSize), c1 = std::min(across - 1, (r.x + r.width - 1) / kDeskTileSize);
  const int r0 = std::max(0, r.y / kDeskTileSize), r1 = std::min(down - 1, (r.y + r.height - 1) / kDeskTileSize);
  // Integer division rounds toward zero, so a rectangle wholly left of the picture could still
  // name column 0: with x -40 and width 30 the last pixel is -11, which gives 0 for any tile size
  // above 11. One beyond the right or bottom edge needs no test, as its loop is empty.
  if (r.x + r.width <= 0 || r.y + r.height <= 0) return;
  for (int row = r0; row <= r1; ++row) {
    for (int c = c0; c <= c1; ++c) changed[static_cast<size_t>(row) * across + c] = 1;
  }
}

}  // namespace

// Both places count: the old cursor must disappear from where it was drawn, and the new one needs
// fresh pixels beneath it.
void DeskX11FrameSource::MarkCursorTiles(const DeskPicture& picture, int vw, std::vector<uint8_t>& changed) const {
  MarkRect(picture, CursorRect(picture, drawnCursor_, vw), changed);
  MarkRect(picture, CursorRect(picture, cursor_, vw), changed);
}

// Builds the picture from scratch along with what the incremental path of CaptureDesktop relies on
// next time: a copy of the raw screen and the source span of each tile column and row.
void DeskX11FrameSource::CaptureWhole(DeskCapture& capture, int vw, int vh, int width, int height) {
  scaler_.Scale(screen_.Pixels(), vw, vh, screen_.Stride(), capture.picture, width, height);
  // The copy is packed without the screen's stride, so its rows are vw pixels apart while those of
  // the grab are Stride() apart.
  previous_.resize(static_cast<size_t>(vw) * vh);
  for (int y = 0; y < vh; ++y) {
    const uint32_t* row = screen_.Pixels() + static_cast<size_t>(y) * screen_.Stride();
    std::copy(row, row + vw, previous_.data() + static_cast<size_t>(y) * vw);
  }
  previousWidth_ = vw;
  previousHeight_ = vh;
  // Left empty here, whereas an incremental capture has one entry per tile.
  capture.changed.clear();
  const int across = (width + kDeskTileSize - 1) / kDeskTileSize;
  const int down = (height + kDeskTileSize - 1) / kDeskTileSize;
  columnFrom_.assign(across, 0);
  columnTo_.assign(across, 0);
  rowFrom_.assign(down, 0);
  rowTo_.assign(down, 0);
  // Columns and rows are asked for separately with a strip one pixel thick, since a tile's
  // horizontal source span is taken as independent of its row. That stores across + down spans
  // instead of across * down.
  for (int c = 0; c < across; ++c) {
    const int x = c * kDeskTileSize;
    int y0, y1;
    scaler_.SourceSpan(vw, vh, width, height, {x, 0, std::min(kDeskTileSize, width - x), 1}, columnFrom_[c],
                       columnTo_[c], y0, y1);
  }
  for (int r = 0; r < down; ++r) {
    const int y = r * kDeskTileSize;
    int x0, x1;
    scaler_.SourceSpan(vw, vh, width, height, {0, y, 1, std::min(kDeskTileSize, height - y)}, x0, x1, rowFrom_[r],
                       rowTo_[r]);
  }
}

bool DeskX11FrameSource::CaptureDesktop(DeskCapture& capture, int widthLimit) {
  // A failed grab leaves the serial, the previous screen and the drawn cursor as they were, so the
  // next success still compares against the last good grab.
  if (!screen_.Grab()) return false;
  int vw = screen_.Width(), vh = screen_.Height();
  int width = 0, height = 0;
  DeskScaledSize(vw, vh, widthLimit, width, height);
  const bool cursorKnown = screen_.Cursor(cursor_);
  if (!cursorKnown) cursor_ = platform::CursorImage{};
  // Only changed tiles are redrawn, so the rest must already be in this very capture. The serial
  // shows that it is the one this source filled last; another capture, a new size on either side
  // or the first call takes the whole path.
  const bool incremental = serial_ != 0 && capture.serial == serial_ && capture.picture.width == width &&
                           capture.picture.height == height && previousWidth_ == vw && previousHeight_ == vh &&
                           capture.picture.pixels.size() == static_cast<size_t>(width) * height;
  if (!incremental) {
    CaptureWhole(capture, vw, vh, width, height);
  } else {
    // Which tiles draw on source pixels that changed since the last grab; the last grab follows the new one.
    const int across = static_cast<int>(columnFrom_.size()), down = static_cast<int>(rowFrom_.size());
    std::vector<uint8_t>& changed = capture.changed;
    changed.assign(static_cast<size_t>(across) * down, 0);
    // r only moves forward as y grows: it passes a tile row once that row's source span has ended
    // and the next has begun, so the tile rows are not searched afresh for each y.
    int r = 0;
    for (int y = 0; y < vh; ++y) {
      while (r + 1 < down && rowFrom_[r + 1] <= y && rowTo_[r] <= y) ++r;
      const uint32_t* now = screen_.Pixels() + static_cast<size_t>(y) * screen_.Stride();
      uint32_t* before = previous_.data() + static_cast<size_t>(y) * vw;
      // Most of the saving is here: an unchanged screen row costs one comparison and touches no
      // tile.
      if (std::memcmp(now, before, static_cast<size_t>(vw) * 4) == 0) continue;
      for (int c = 0; c < across; ++c) {
        const int x0 = columnFrom_[c], n = columnTo_[c] - x0;
        if (std::memcmp(now + x0, before + x0, static_cast<size_t>(n) * 4) == 0) continue;
        // A source row at the seam of two tile rows feeds both.
        for (int rr = r; rr < down && rowFrom_[rr] <= y; ++rr) {
          if (y < rowTo_[rr]) changed[static_cast<size_t>(rr) * across + c] = 1;
        }
      }
      // Copied only after every column was compared, because the column tests still need the old
      // row.
      std::memcpy(before, now, static_cast<size_t>(vw) * 4);
    }
    // The cursor is drawn over the picture: where it was or is, the tiles are made again from the screen whenever
    // it moved, changed, or something under it did, so it never lands on a copy of itself.
    bool underCursor = false;
    {
      // The cursor's tiles go into a list of their own first, so that they can be tested against
      // the real screen changes before being merged with them.
      std::vector<uint8_t> cursorTiles(changed.size(), 0);
      MarkCursorTiles(capture.picture, vw, cursorTiles);
      for (size_t i = 0; i < changed.size() && !underCursor; ++i) underCursor = cursorTiles[i] && changed[i];
      if (underCursor || !SameCursor(cursor_, drawnCursor_)) {
        for (size_t i = 0; i < changed.size(); ++i) changed[i] |= cursorTiles[i];
      }
    }
    for (int row = 0; row < down; ++row) {
      for (int c = 0; c < across;) {
        if (!changed[static_cast<size_t>(row) * across + c]) {
          ++c;
          continue;
        }
        // Neighbouring changed tiles are scaled in one call: columns 3 to 5 become one rectangle
        // from 3 to 6 tile widths, cut at the picture's edge.
        int end = c;
        while (end + 1 < across && changed[static_cast<size_t>(row) * across + end + 1]) ++end;
        const int x = c * kDeskTileSize, y = row * kDeskTileSize;
        scaler_.ScaleRect(screen_.Pixels(), vw, vh, screen_.Stride(), capture.picture,
                          {x, y, std::min((end + 1) * kDeskTileSize, width) - x, std::min(kDeskTileSize, height - y)});
        c = end + 1;
      }
    }
  }
  capture.black = IsFrameBlack(capture.picture.pixels.data(), width, height);
  capture.cursorShowing = cursor_.showing;
  capture.cursorX = cursor_.x;
  capture.cursorY = cursor_.y;
  // Stays empty when no cursor is drawn, so that the next capture does not look for an old one to
  // remove.
  drawnCursor_ = platform::CursorImage{};
  if (cursorKnown && !capture.black) {
    DrawCursorInto(capture.picture, cursor_, vw);
    drawnCursor_ = cursor_;
  }
  capture.serial = serial_ = serial_ + 1;
  return true;
}

void DeskX11Injector::MouseMove(uint16_t x, uint16_t y) {
  int w = input_.ScreenWidth(), h = input_.ScreenHeight();
  if (w <= 0 || h <= 0) return;
  // Maps 0 to the first pixel and 65535 to the last: on a 1920-wide screen 32768 lands on 959. The
  // product is taken in 64 bits because it would overflow an int on very wide screens.
  input_.MoveTo(static_cast<int>(static_cast<int64_t>(x) * (w - 1) / 65535),
                static_cast<int>(static_cast<int64_t>(y) * (h - 1) / 65535));
}

void DeskX11Injector::MouseButton(int button, bool down) {
  // Windows numbers right 2 and middle 3; X has them the other way round.
  static const int kXButton[4] = {0, 1, 3, 2};
  // Other numbers are dropped before they can index past the table.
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
  // A key with no keysym is dropped silently, for press and release alike.
  if (keysym != 0) input_.Key(keysym, down);
}

void DeskX11Injector::TextUnit(char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A high surrogate is only kept until the next unit arrives; a second one replaces it, and an
    // ordinary unit discards it.
    highSurrogate_ = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (highSurrogate_) {
      // D83D followed by DE00 gives 10000 + F400 + 200 = 1F600, all in hex. A low surrogate
      // without a high one before it types nothing.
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
  // Callers get null when the source cannot be opened; the error text is dropped, so null is all
  // they learn.
  if (!source->Open("", error)) return nullptr;
  return source;
}

std::unique_ptr<DeskInputInjector> MakeDeskX11Injector() {
  auto injector = std::make_unique<DeskX11Injector>();
  std::string error;
  // As with the frame source, a failed open gives null and no reason.
  if (!injector->Open("", error)) return nullptr;
  return injector;
}

}  // namespace qm
