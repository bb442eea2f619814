// Drawing helpers of the console: the vector line icons, round member avatars, alpha blits, and the small set of
// pixel-exact primitives (rounded rectangles, ellipses, lines, text in a rectangle) the controls paint with.
// Rectangles exclude their right and bottom edges; the primitives cover exactly the pixels the window system's own
// routines would.
#pragma once
#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/colorref.h"
#include "ui/rect.h"

// Text layout flags of DrawTextWithFont, with the window system's values.
enum : uint32_t {
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,
  DT_BOTTOM = 0x8,
  DT_WORDBREAK = 0x10,
  DT_SINGLELINE = 0x20,
  DT_CALCRECT = 0x400,
  DT_NOPREFIX = 0x800,
  DT_END_ELLIPSIS = 0x8000,
};
constexpr uint32_t DT_CENTERED = DT_CENTER | DT_VCENTER | DT_SINGLELINE;

// Icon ids of PaintIcon.
enum IconId : int {
  kIconMonitor = 0,
  kIconGlobe = 1,
  kIconGear = 2,
  kIconInfo = 3,
  kIconPin = 4,
  kIconRemoteDesktop = 5,
  kIconPower = 6,
  kIconFolder = 7,
  kIconPhone = 8,
  kIconDrive = 9,
  kIconCamera = 10,
};
constexpr int kIconCount = 11;

// Draws icon `id` inside the rectangle, anti-aliased, with a round-capped pen of `penWidth`; other ids draw
// nothing. Nothing happens on an inactive painter.
void PaintIcon(QPainter& painter, int id, const Rect& rect, COLORREF colour, float penWidth);

// A size × size premultiplied-alpha picture, transparent outside the circle: the picture file covering the disc
// when it loads, else the phone (mobile) or computer icon on a disc of the theme's avatar colour. Null only for a
// size below 1.
QImage MakeRoundAvatar(bool mobile, const QString& picturePath, int size);
// The disc colour behind avatar icons, 0xAARRGGBB.
uint32_t AvatarDiscArgb();

// Blends the whole premultiplied picture, scaled smoothly, into the rectangle; nothing for a null picture or an
// empty rectangle.
void AlphaBlitBitmap(QPainter& painter, const QImage& bitmap, const Rect& destination);

// The image format name of the PNG writer; false when no PNG writer is available.
bool FindPngEncoder(QByteArray& format);

// Rounded rectangle with a 1-pixel pen and a brush of one colour, corner ellipse 2 × radius.
void FillRoundRect(QPainter& painter, const Rect& rect, int radius, COLORREF colour);
// Selects font and colour, draws with a transparent background and restores the painter.
void DrawTextWithFont(QPainter& painter, const QString& text, const Rect& rect, COLORREF colour, const QFont& font,
                      uint32_t format);
// The rectangle the text needs (DT_CALCRECT): same left and top, right and bottom grown to fit; with DT_WORDBREAK
// the width stays and the lines wrap in it.
Rect CalcTextRect(const QString& text, const Rect& rect, const QFont& font, uint32_t format);
// Width of a single line of text in the font.
int TextWidth(const QString& text, const QFont& font);

// Pixel-exact primitives (no anti-aliasing). A missing pen or brush colour means none.
void FillSolidRect(QPainter& painter, const Rect& rect, COLORREF colour);
void GdiRoundRect(QPainter& painter, const Rect& rect, int cornerWidth, int cornerHeight, std::optional<COLORREF> pen,
                  std::optional<COLORREF> brush);
void GdiEllipse(QPainter& painter, const Rect& rect, std::optional<COLORREF> pen, std::optional<COLORREF> brush);
void GdiFrameRect(QPainter& painter, const Rect& rect, COLORREF colour);
void GdiPolyline(QPainter& painter, const std::vector<QPoint>& points, COLORREF colour);
// Counter-clockwise arc of the ellipse in `rect` from the direction of `start` to the direction of `end`.
void GdiArc(QPainter& painter, const Rect& rect, QPoint start, QPoint end, COLORREF colour);
