// The screenshot overlay: a full-screen frozen picture of the desktop on which the user drags the area to send.
// The result goes to the owner as WM_APP_SNIP_DONE (wParam the user value, payload a QImage, or none).
#pragma once
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <cstdint>

#include "ui/window_handles.h"

class CSnipOverlay : public QWidget {
 public:
  // screen: the whole virtual screen, null when it could not be captured; origin: its top-left on the desktop.
  CSnipOverlay(WindowHandle owner, int message, intptr_t userValue, QImage screen, QRect virtualScreen);

  const QImage& ScreenPicture() const { return m_screen; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void Deliver(std::unique_ptr<QImage> picture);

  QImage m_screen;
  QRect m_virtual;
  bool m_dragging = false;
  QPoint m_start, m_end;
  bool m_started = false;
  WindowHandle m_owner = 0;
  int m_message = 0;
  intptr_t m_userValue = 0;
  bool m_delivered = false;
};

// Captures the X11 screen and opens the overlay over it.
CSnipOverlay* StartScreenSnip(WindowHandle owner, intptr_t userValue);
// Opens the overlay over a given picture (the capture already made).
CSnipOverlay* StartScreenSnipWith(WindowHandle owner, intptr_t userValue, QImage screen, QRect virtualScreen);
// The X11 root window as a picture; null with a reason when there is no X display.
QImage CaptureVirtualScreen(QRect& virtualScreen, std::string& error);

// Darkens the rectangle with black of that alpha (0..255); nothing for an empty rectangle.
void ConfDimRect(QPainter& painter, const QRect& rect, int alpha);
