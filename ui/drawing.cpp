// Icons, avatars, blits and the pixel-exact primitives.
#include "ui/drawing.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QImageReader>
#include <QImageWriter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ui/theme.h"

namespace {

// Angles of the vector painter's arcs run clockwise on screen; QPainter's run counter-clockwise.
void AddArc(QPainterPath& path, const QRectF& box, double startDeg, double sweepDeg, bool first) {
  // Moves to the start of the first arc; without this the path would begin with a line from the
  // origin. For later arcs, arcTo itself draws the straight line from the previous end, and those
  // lines become the sides of a rounded body.
  if (first) path.arcMoveTo(box, -startDeg);
  path.arcTo(box, -startDeg, -sweepDeg);
}

// A closed path of four quarter arcs of diameter d at the corners of the box.
QPainterPath RoundedBody(double left, double top, double width, double height, double d) {
  QPainterPath path;
  // The arcs follow the outline clockwise from the left side: top left, top right, bottom right,
  // bottom left. This order makes the joining lines run along the edges; another order would cross
  // the body. The corner radius is d / 2.
  AddArc(path, QRectF(left, top, d, d), 180, 90, true);
  AddArc(path, QRectF(left + width - d, top, d, d), 270, 90, false);
  AddArc(path, QRectF(left + width - d, top + height - d, d, d), 0, 90, false);
  AddArc(path, QRectF(left, top + height - d, d, d), 90, 90, false);
  path.closeSubpath();
  return path;
}

// Takes the top left corner of the circle's box, not its centre. It fills with the painter's
// current brush, so the caller must set one first, and it draws no outline, so the pen does not
// widen the dot.
void FillCircle(QPainter& p, double left, double top, double diameter) {
  QPainterPath path;
  path.addEllipse(QRectF(left, top, diameter, diameter));
  p.fillPath(path, p.brush());
}

// The screen takes the upper 66% of the height, a stand runs down to y1, and the foot is inset by
// 28% on both sides, leaving 44% of the width. Pen and brush are those the caller has set.
void DrawMonitor(QPainter& p, double x0, double y0, double x1, double y1, double W, double H, double cx) {
  p.drawRect(QRectF(x0, y0, W, 0.66 * H));
  p.drawLine(QPointF(cx, y0 + 0.66 * H), QPointF(cx, y1));
  p.drawLine(QPointF(x0 + 0.28 * W, y1), QPointF(x1 - 0.28 * W, y1));
}

}  // namespace

// Draws one icon as strokes scaled to the rectangle. An inactive painter or an id out of range is
// turned away before save(), so every save() is matched by the restore() at the end; cases must
// leave the switch with break, not return.
void PaintIcon(QPainter& painter, int id, const Rect& rect, COLORREF colour, float penWidth) {
  if (!painter.isActive() || id < 0 || id >= kIconCount) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QColor c = ToQColor(colour);
  painter.setPen(QPen(c, penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Outlines start unfilled. Cases with a solid dot set the fill brush just before the dot, after
  // their outlines are drawn.
  painter.setBrush(Qt::NoBrush);
  const QBrush fill(c);

  const double w = penWidth;
  // The box is inset by a full pen width because a stroke reaches half its width beyond its path.
  // A rectangle from 0 to 24 with pen 2 gives x0 = 2, x1 = 22, W = 20 and r = 10; the shapes below
  // are mostly fractions of W and H.
  const double x0 = rect.left + w, y0 = rect.top + w, x1 = rect.right - w, y1 = rect.bottom - w;
  const double W = x1 - x0, H = y1 - y0;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, r = W / 2;

  switch (id) {
    case kIconMonitor:
      DrawMonitor(painter, x0, y0, x1, y1, W, H, cx);
      break;
    case kIconGlobe:
      painter.drawEllipse(QRectF(x0, y0, W, H));
      painter.drawEllipse(QRectF(x0 + 0.3 * W, y0, 0.4 * W, H));
      painter.drawLine(QPointF(x0, y0 + 0.5 * H), QPointF(x1, y0 + 0.5 * H));
      break;
    case kIconGear: {
      QPolygonF teeth;
      // Eight teeth, 45 degrees apart, of four points each: two on the outer radius r, then two at
      // 0.6 r around the middle of the gap, 22.5 degrees further on. The points must be added in
      // this order for the outline to run around the gear; drawPolygon closes it. Radii come from
      // the width alone, so the gear stays round in a rectangle that is not square.
      for (int k = 0; k < 8; ++k) {
        double a = k * M_PI / 4;
        for (double angle : {a - 0.2670354, a + 0.2670354}) {
          teeth << QPointF(cx + std::cos(angle) * r, cy + std::sin(angle) * r);
        }
        for (double angle : {a + M_PI / 8 - 0.21362832, a + M_PI / 8 + 0.21362832}) {
          teeth << QPointF(cx + std::cos(angle) * 0.6 * r, cy + std::sin(angle) * 0.6 * r);
        }
      }
      painter.drawPolygon(teeth);
      double d = 0.52 * r;
      painter.drawEllipse(QRectF(cx - d / 2, cy - d / 2, d, d));
      break;
    }
    case kIconInfo: {
      painter.drawEllipse(QRectF(x0, y0, W, H));
      painter.drawLine(QPointF(cx, y0 + 0.26 * H), QPointF(cx, y0 + 0.56 * H));
      painter.setBrush(fill);
      // The dot grows with the pen and not with the box: pen 2 gives a diameter of 2.3.
      double d = 1.15 * w;
      FillCircle(painter, cx - d / 2, y0 + 0.68 * H, d);
      break;
    }
    case kIconPin: {
      painter.drawLine(QPointF(x0 + 0.16 * W, y0 + 0.08 * H), QPointF(x1 - 0.16 * W, y0 + 0.08 * H));
      QPolygonF body;
      // The body narrows from 0.6 W at the head bar to 0.3 W, where the needle starts.
      body << QPointF(cx - 0.3 * W, y0 + 0.08 * H) << QPointF(cx + 0.3 * W, y0 + 0.08 * H)
           << QPointF(cx + 0.15 * W, y0 + 0.54 * H) << QPointF(cx - 0.15 * W, y0 + 0.54 * H);
      painter.drawPolygon(body);
      painter.drawLine(QPointF(cx, y0 + 0.54 * H), QPointF(cx, y1));
      break;
    }
    case kIconRemoteDesktop: {
      DrawMonitor(painter, x0, y0, x1, y1, W, H, cx);
      // Filled without an outline; it spans 0.16 H to 0.5 H and so stays inside the screen, which
      // ends at 0.66 H.
      QPainterPath triangle;
      triangle.moveTo(x0 + 0.36 * W, y0 + 0.16 * H);
      triangle.lineTo(x0 + 0.36 * W, y0 + 0.5 * H);
      triangle.lineTo(x0 + 0.64 * W, y0 + 0.34 * H);
      triangle.closeSubpath();
      painter.fillPath(triangle, fill);
      break;
    }
    case kIconPower: {
      QPainterPath arc;
      // Clockwise from -60 degrees (one o'clock) through 300 degrees to 240 (eleven o'clock). The
      // 60 degree gap left at the top is where the vertical stroke goes.
      AddArc(arc, QRectF(x0, y0 + 0.1 * H, W, 0.9 * H), -60, 300, true);
      painter.drawPath(arc);
      painter.drawLine(QPointF(cx, y0), QPointF(cx, y0 + 0.42 * H));
      break;
    }
    case kIconFolder: {
      QPainterPath folder;
      folder.moveTo(x0, y0 + 0.24 * H);
      folder.lineTo(x0 + 0.4 * W, y0 + 0.24 * H);
      folder.lineTo(cx, y0 + 0.38 * H);
      folder.lineTo(x1, y0 + 0.38 * H);
      folder.lineTo(x1, y1);
      folder.lineTo(x0, y1);
      folder.closeSubpath();
      painter.drawPath(folder);
      break;
    }
    case kIconPhone: {
      // A is the body's width; the phone is centred across the box and uses its full height.
      double A = 0.56 * W;
      double xl = x0 + (W - A) / 2;
      painter.drawPath(RoundedBody(xl, y0, A, H, 0.22 * A));
      painter.drawLine(QPointF(xl + 0.32 * A, y0 + 0.12 * H), QPointF(xl + 0.68 * A, y0 + 0.12 * H));
      double d = 1.15 * w;
      painter.setBrush(fill);
      FillCircle(painter, xl + 0.5 * A - d / 2, y1 - 0.18 * H, d);
      break;
    }
    case kIconDrive: {
      double bw = 0.78 * W, bh = 0.64 * H;
      double xb = x0 + (W - bw) / 2, yb = y0 + (H - bh) / 2;
      painter.drawRect(QRectF(xb, yb, bw, bh));
      // Two lines split the case into three bays, kept 0.06 W away from its sides.
      for (double f : {0.38, 0.66}) {
        painter.drawLine(QPointF(xb + 0.06 * W, yb + f * bh), QPointF(xb + bw - 0.06 * W, yb + f * bh));
      }
      painter.setBrush(fill);
      FillCircle(painter, xb + 0.09 * W, yb + 0.12 * bh, 1.2 * w);
      break;
    }
    case kIconCamera: {
      double A = 0.52 * H;
      double yc = y0 + (H - A) / 2;
      // The body ends at 62% of the width. The lens starts 1.8 pen widths further right, so the
      // two strokes do not touch, and widens from 0.52 A to 0.8 A.
      double xr = x0 + 0.62 * W;
      painter.drawPath(RoundedBody(x0, yc, xr - x0, A, 2.2 * w));
      QPainterPath lens;
      lens.moveTo(xr + 1.8 * w, yc + (A - 0.52 * A) / 2);
      lens.lineTo(x1, yc + 0.1 * A);
      lens.lineTo(x1, yc + 0.9 * A);
      lens.lineTo(xr + 1.8 * w, yc + (A + 0.52 * A) / 2);
      lens.closeSubpath();
      painter.drawPath(lens);
      break;
    }
    default:
      break;
  }
  painter.restore();
}

// The value is 0xAARRGGBB, not a COLORREF, so it has to go through FromArgb; ToQColor would swap
// red and blue. It follows the console's flag.
uint32_t AvatarDiscArgb() { return LightTheme ? 0xFFE9EFF7u : 0xFF1B212Bu; }

namespace {
// Pictures larger than this on either side are not decoded (a member's avatar file is the user's choice, but a
// huge one must not make the console allocate gigabytes).
constexpr int kMaxPictureSide = 16384;

bool LoadPicture(const QString& path, QImage& picture) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
  QImageReader reader(path);
  // The size is asked for before decoding, so an oversized picture is refused before its pixels
  // are allocated. A picture whose size the reader cannot tell is refused as well; a side of
  // exactly 16384 passes.
  QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return false;
  if (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide) return false;
  return reader.read(&picture) && !picture.isNull();
}
}  // namespace

// Builds a square image in three steps: an opaque disc colour, the picture or a device icon over
// it, then a round edge cut into the alpha. A picture that cannot be loaded falls back to the
// icon; a size of zero or less gives a null image.
QImage MakeRoundAvatar(bool mobile, const QString& picturePath, int size) {
  if (size <= 0) return QImage();
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return QImage();
  image.fill(Qt::transparent);
  {
    // The painter has a block of its own so that it is finished with the image before the rows are
    // edited directly below.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // No clip is needed: the edge shaping below clears everything outside the circle.
    p.fillRect(QRect(0, 0, size, size), FromArgb(AvatarDiscArgb()));
    QImage picture;
    if (LoadPicture(picturePath, picture)) {
      double w = picture.width(), h = picture.height();
      // The larger ratio fills both directions and the overhang is centred. A 200 x 100 picture at
      // size 50 gets s = 0.5, is drawn 100 x 50 and starts at x = -25.
      double s = std::max(size / h, size / w);  // cover the circle
      p.drawImage(QRectF((size - s * w) / 2, (size - s * h) / 2, s * w, s * h), picture);
    } else {
      // Margin and pen scale with the size but have lower limits of 6 and 1: size 48 gives margin
      // 9 and pen 3, size 24 gives 6 and 1.
      int m = size / 5;
      if (m < 7) m = 6;
      int pen = size / 16;
      if (pen < 2) pen = 1;
      PaintIcon(p, mobile ? kIconPhone : kIconMonitor, Rect(m, m, size - m, size - m), ThemeAccent(),
                static_cast<float>(pen));
    }
  }
  // Soft round edge: one pixel of falling alpha inside the radius, nothing beyond it.
  const double R = size / 2.0;
  for (int y = 0; y < size; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size; ++x) {
      // Measured from the pixel's centre, hence the 0.5. A quarter pixel inside the radius gives
      // alpha 0.25 * 255, cut to 63; at the radius and beyond it is 0.
      double d = std::hypot(x + 0.5 - R, y + 0.5 - R);
      int alpha = 255;
      if (d > R - 1) alpha = d < R ? static_cast<int>((R - d) * 255) : 0;
      QRgb px = row[x];
      int b = qBlue(px), g = qGreen(px), r = qRed(px);
      if (alpha != 255) {
        // The format stores colours multiplied by alpha, so they must shrink along with it or the
        // edge would show too bright: 200 at alpha 63 becomes 49. Using the new alpha alone is
        // enough because the disc fill made every pixel opaque.
        b = b * alpha / 255;
        g = g * alpha / 255;
        r = r * alpha / 255;
      }
      row[x] = qRgba(r, g, b, alpha);
    }
  }
  return image;
}

// Scales the whole image to the destination and blends it by its alpha; an empty image or
// destination draws nothing.
void AlphaBlitBitmap(QPainter& painter, const QImage& bitmap, const Rect& destination) {
  if (bitmap.isNull() || destination.IsEmpty() || !painter.isActive()) return;
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(destination.ToQRectF(), bitmap);
  painter.restore();
}

// The format is written only on success; on failure the caller's value stays as it was.
bool FindPngEncoder(QByteArray& format) {
  if (!QImageWriter::supportedImageFormats().contains("png")) return false;
  format = "png";
  return true;
}

// --- pixel-exact primitives -------------------------------------------------------------------------------------

namespace {

void Aliased(QPainter& p) { p.setRenderHint(QPainter::Antialiasing, false); }

// A missing pen or brush is switched off explicitly, so whatever the painter had before cannot
// show through. Callers save the painter first, since nothing is put back here.
void SetPenBrush(QPainter& p, std::optional<COLORREF> pen, std::optional<COLORREF> brush) {
  if (pen) {
    QPen qpen(ToQColor(*pen));
    qpen.setWidth(1);
    p.setPen(qpen);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(brush ? QBrush(ToQColor(*brush)) : QBrush(Qt::NoBrush));
}

// A 1-pixel outline lies on the pixels from left to right - 1; a fill without a pen ends one pixel earlier, as the
// window system's filled shapes do.
QRectF ShapeBox(const Rect& r) { return QRectF(r.left, r.top, r.Width() - 1, r.Height() - 1); }

// Translates the DT_ flags to Qt's. Centre wins over right if both are set. Vertical alignment
// counts only together with DT_SINGLELINE, and word wrap only without it; other text starts at the
// top.
int QtFlags(uint32_t format) {
  int flags = 0;
  if (format & DT_CENTER) {
    flags |= Qt::AlignHCenter;
  } else if (format & DT_RIGHT) {
    flags |= Qt::AlignRight;
  } else {
    flags |= Qt::AlignLeft;
  }
  if (format & DT_SINGLELINE) {
    flags |= Qt::TextSingleLine;
    if (format & DT_VCENTER) {
      flags |= Qt::AlignVCenter;
    } else if (format & DT_BOTTOM) {
      flags |= Qt::AlignBottom;
    } else {
      flags |= Qt::AlignTop;
    }
  } else {
    flags |= Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  }
  // Without DT_NOPREFIX an ampersand marks a mnemonic and is not shown itself, so text that may
  // contain a literal one needs the flag.
  if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  return flags;
}

}  // namespace

void FillSolidRect(QPainter& painter, const Rect& rect, COLORREF colour) {
  if (rect.IsEmpty()) return;
  painter.fillRect(rect.ToQRect(), ToQColor(colour));
}

void GdiRoundRect(QPainter& painter, const Rect& rect, int cornerWidth, int cornerHeight, std::optional<COLORREF> pen,
                  std::optional<COLORREF> brush) {
  if (rect.IsEmpty() || (!pen && !brush)) return;
  painter.save();
  Aliased(painter);
  SetPenBrush(painter, pen, brush);
  // The corner arguments are the full width and height of the corner ellipse, while Qt takes
  // radii, hence the halves.
  painter.drawRoundedRect(ShapeBox(rect), cornerWidth / 2.0, cornerHeight / 2.0);
  painter.restore();
}

void GdiEllipse(QPainter& painter, const Rect& rect, std::optional<COLORREF> pen, std::optional<COLORREF> brush) {
  if (rect.IsEmpty() || (!pen && !brush)) return;
  painter.save();
  Aliased(painter);
  SetPenBrush(painter, pen, brush);
  painter.drawEllipse(ShapeBox(rect));
  painter.restore();
}

// Four filled strips one pixel thick instead of a pen, so the frame does not depend on the
// painter's pen and stays inside the rectangle. Right and bottom are exclusive, which is why those
// strips start one pixel before them.
void GdiFrameRect(QPainter& painter, const Rect& rect, COLORREF colour) {
  if (rect.IsEmpty()) return;
  QColor c = ToQColor(colour);
  painter.fillRect(QRect(rect.left, rect.top, rect.Width(), 1), c);
  painter.fillRect(QRect(rect.left, rect.bottom - 1, rect.Width(), 1), c);
  painter.fillRect(QRect(rect.left, rect.top, 1, rect.Height()), c);
  painter.fillRect(QRect(rect.right - 1, rect.top, 1, rect.Height()), c);
}

void GdiPolyline(QPainter& painter, const std::vector<QPoint>& points, COLORREF colour) {
  if (points.size() < 2) return;
  painter.save();
  Aliased(painter);
  SetPenBrush(painter, colour, std::nullopt);
  painter.drawPolyline(points.data(), static_cast<int>(points.size()));
  painter.restore();
}

// Draws counter-clockwise from start to end. The two points only give directions from the centre
// and need not lie on the ellipse.
void GdiArc(QPainter& painter, const Rect& rect, QPoint start, QPoint end, COLORREF colour) {
  if (rect.IsEmpty()) return;
  QRectF box = ShapeBox(rect);
  QPointF c = box.center();
  double rx = box.width() / 2, ry = box.height() / 2;
  // A rectangle one pixel wide or high has a box of zero extent, and the angle below would divide
  // by zero.
  if (rx <= 0 || ry <= 0) return;
  // Directions on screen (y down) as counter-clockwise degrees.
  auto angle = [&](QPoint p) { return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180 / M_PI; };
  double a0 = angle(start), a1 = angle(end);
  double sweep = a1 - a0;
  // Keeps the sweep counter-clockwise: from 0 to 90 it is 90, from 90 to 0 it is -90 + 360 = 270.
  // Equal directions give the full ellipse.
  if (sweep <= 0) sweep += 360;
  painter.save();
  Aliased(painter);
  SetPenBrush(painter, colour, std::nullopt);
  // Qt counts arc angles in sixteenths of a degree, so 90 degrees is 1440.
  painter.drawArc(box, static_cast<int>(std::lround(a0 * 16)), static_cast<int>(std::lround(sweep * 16)));
  painter.restore();
}

void FillRoundRect(QPainter& painter, const Rect& rect, int radius, COLORREF colour) {
  // Doubled because GdiRoundRect expects the full corner size. The pen has the fill's colour so
  // that the shape reaches the outline's pixels, which a fill without a pen would leave out.
  GdiRoundRect(painter, rect, 2 * radius, 2 * radius, colour, colour);
}

void DrawTextWithFont(QPainter& painter, const QString& text, const Rect& rect, COLORREF colour, const QFont& font,
                      uint32_t format) {
  if (rect.IsEmpty() || text.isEmpty()) return;
  painter.save();
  painter.setFont(font);
  painter.setPen(ToQColor(colour));
  painter.setBackgroundMode(Qt::TransparentMode);
  QString shown = text;
  // Text is shortened only when both flags are set, because elidedText works on a single line;
  // wrapped text is drawn as given.
  if ((format & DT_END_ELLIPSIS) && (format & DT_SINGLELINE)) {
    shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.Width());
  }
  painter.drawText(rect.ToQRect(), QtFlags(format), shown);
  painter.restore();
}

Rect CalcTextRect(const QString& text, const Rect& rect, const QFont& font, uint32_t format) {
  QFontMetrics metrics(font);
  // Alignment is removed because only the size of the bounds is used; the result is placed at the
  // rectangle's own corner.
  int flags = QtFlags(format) & ~(Qt::AlignHCenter | Qt::AlignRight | Qt::AlignVCenter | Qt::AlignBottom);
  QRect bounds;
  if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE)) {
    // Wrapped text keeps the given width and only its height is measured. The width is at least 1
    // so that an empty rectangle can still be measured, and INT_MAX / 2 means no height limit
    // while leaving room for sums inside the layout.
    bounds = metrics.boundingRect(QRect(0, 0, std::max(1, rect.Width()), INT_MAX / 2), flags, text);
    return Rect(rect.left, rect.top, rect.right, rect.top + bounds.height());
  }
  // Unwrapped text is measured without a limit, so the result may be wider or taller than the
  // rectangle passed in, of which only left and top are used.
  bounds = metrics.boundingRect(QRect(0, 0, INT_MAX / 2, INT_MAX / 2), flags, text);
  return Rect(rect.left, rect.top, rect.left + bounds.width(), rect.top + bounds.height());
}

// The advance, which is where following text would start, not the extent of the visible strokes.
int TextWidth(const QString& text, const QFont& font) { return QFontMetrics(font).horizontalAdvance(text); }
