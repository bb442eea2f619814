// Fixtures of the console's GUI tests: a theme chosen for one scope, a shown host window that QTest's pointer
// reaches, a widget's rendering, and pointer moves in and out of a control.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPoint>
#include <QTest>
#include <QWidget>

#include "ui/theme.h"

namespace qmtest {

struct ThemeScope {
  unsigned char saved = LightTheme;
  explicit ThemeScope(bool light) { LightTheme = light ? 1 : 0; }
  ~ThemeScope() { LightTheme = saved; }
  ThemeScope(const ThemeScope&) = delete;
  ThemeScope& operator=(const ThemeScope&) = delete;
};

// A real (offscreen) top-level window, so QTest's pointer reaches the controls through it.
struct Host {
  QWidget window;
  explicit Host(int width = 700, int height = 500) {
    window.resize(width, height);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
};

inline QImage Render(QWidget& w) {
  return w.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Qt drops a move to the position the pointer already has, so every hover starts from a corner.
inline void MoveInto(QWidget& w) {
  QTest::mouseMove(&w, QPoint(1, 1));
  QTest::mouseMove(&w, QPoint(w.width() / 2, w.height() / 2));
}

inline void Leave(QWidget& w) {
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&w, &leave);
}

}  // namespace qmtest
