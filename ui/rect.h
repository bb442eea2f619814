// Layout rectangle with the window system's semantics: right and bottom lie outside the rectangle.
#pragma once
#include <QRect>
#include <QRectF>

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  constexpr Rect() = default;
  constexpr Rect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}

  constexpr int Width() const { return right - left; }
  constexpr int Height() const { return bottom - top; }
  constexpr bool IsEmpty() const { return right <= left || bottom <= top; }
  constexpr bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  // Moves every edge inwards by dx and dy (outwards for negative values).
  constexpr Rect Deflated(int dx, int dy) const { return Rect(left + dx, top + dy, right - dx, bottom - dy); }
  constexpr Rect Offset(int dx, int dy) const { return Rect(left + dx, top + dy, right + dx, bottom + dy); }
  constexpr bool operator==(const Rect&) const = default;

  // Qt's rectangle covers the same pixels: its width is right - left.
  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  QRectF ToQRectF() const { return QRectF(left, top, right - left, bottom - top); }
  static Rect FromQRect(const QRect& r) { return Rect(r.x(), r.y(), r.x() + r.width(), r.y() + r.height()); }
};
