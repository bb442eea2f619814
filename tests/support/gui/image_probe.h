// Colour sampling of rendered images for the console's GUI tests: points that prove a state, never whole images.
#pragma once
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/colorref.h"

namespace qmtest {

// The pixel as 0x00BBGGRR (alpha ignored).
inline COLORREF PixelAt(const QImage& image, int x, int y) {
  return FromQColor(QColor::fromRgba(image.pixel(x, y)));
}

inline std::string ColorText(COLORREF c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%06X", static_cast<unsigned>(c));
  return buffer;
}

// Each channel within `tolerance` of the expected colour (anti-aliased edges and text are never sampled exactly).
inline ::testing::AssertionResult ColorNear(const QImage& image, int x, int y, COLORREF expected, int tolerance = 0) {
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) {
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") outside the image";
  }
  COLORREF got = PixelAt(image, x, y);
  int dr = std::abs(GetRValue(got) - GetRValue(expected));
  int dg = std::abs(GetGValue(got) - GetGValue(expected));
  int db = std::abs(GetBValue(got) - GetBValue(expected));
  if (dr <= tolerance && dg <= tolerance && db <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << ColorText(got) << ", expected "
                                       << ColorText(expected);
}

// Whether any pixel of the rectangle is within `tolerance` of the colour (strokes, glyphs, text).
inline bool AnyPixelNear(const QImage& image, const QRect& area, COLORREF colour, int tolerance = 8) {
  QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      COLORREF got = PixelAt(image, x, y);
      if (std::abs(GetRValue(got) - GetRValue(colour)) <= tolerance &&
          std::abs(GetGValue(got) - GetGValue(colour)) <= tolerance &&
          std::abs(GetBValue(got) - GetBValue(colour)) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

// A blank canvas of one colour.
inline QImage Canvas(int width, int height, COLORREF background) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(ToQColor(background));
  return image;
}

// The widget as it paints itself, after showing it off screen so it is laid out.
inline QImage Grab(QWidget& widget) {
  if (!widget.isVisible()) {
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
  }
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace qmtest
