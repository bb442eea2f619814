// The screenshot overlay: capture, selection painting and the delivery of the chosen area.
#include "conference/window/snip_overlay.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <string>

#include "conference/window/conf_wnd.h"
#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "platform/screen_capture.h"

namespace {
// Lets the user drag out an area of a frozen screen picture and posts it to the owner window. The
// capture is made before the overlay opens, so the overlay never appears in its own picture. The
// mouse handlers keep the two drag corners, paintEvent draws from them, and release, right button
// and Esc all end in Deliver, which posts one message and closes the overlay. A selection with
// either side below this constant counts as no picture, so a plain click delivers none.
constexpr int kMinSide = 4;
}

void ConfDimRect(QPainter& painter, const QRect& rect, int alpha) {
  if (rect.isEmpty()) return;
  // Clamping keeps the colour valid, since QColor rejects an alpha outside 0..255. Alpha 120
  // leaves about 53 % of the brightness.
  painter.fillRect(rect, QColor(0, 0, 0, std::clamp(alpha, 0, 255)));
}

QImage CaptureVirtualScreen(QRect& virtualScreen, std::string& error) {
  platform::ScreenCapture capture;
  if (!capture.Open(std::string(), error) || !capture.Grab()) {
    // Grab takes no error argument, so a failure that left no reason gets this general text.
    // virtualScreen is not touched on failure.
    if (error.empty()) error = "screen capture failed";
    return QImage();
  }
  // This image only wraps the capture's pixel buffer. The stride counts pixels of 4 bytes, while
  // QImage wants bytes per line.
  QImage view(reinterpret_cast<const uchar*>(capture.Pixels()), capture.Width(), capture.Height(),
              capture.Stride() * 4, QImage::Format_RGB32);
  virtualScreen = QRect(0, 0, capture.Width(), capture.Height());
  // The deep copy lets the result outlive the capture object, which ends with this function.
  return view.copy();
}

CSnipOverlay::CSnipOverlay(WindowHandle owner, int message, intptr_t userValue, QImage screen, QRect virtualScreen)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_screen(std::move(screen)),
      m_virtual(virtualScreen),
      m_owner(owner),
      m_message(message),
      m_userValue(userValue) {
  setWindowTitle(QStringLiteral("截图"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // close() in Deliver thereby deletes the overlay, so it must be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  setCursor(Qt::CrossCursor);
  setMouseTracking(true);
  setGeometry(m_virtual);
}

void CSnipOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (m_screen.isNull()) {
    FillSolidRect(p, Rect(0, 0, width(), height()), 0x141414);
    return;
  }
  p.drawImage(0, 0, m_screen);
  QRect sel;
  int left = 0, top = 0, right = 0, bottom = 0;
  if (m_dragging && m_started) {
    left = std::min(m_start.x(), m_end.x());
    right = std::max(m_start.x(), m_end.x());
    top = std::min(m_start.y(), m_end.y());
    bottom = std::max(m_start.y(), m_end.y());
  }
  const int w = width(), h = height();
  // Also true during a drag that is still flat, such as a purely horizontal one; the hint stays
  // until the selection has an area.
  if (right <= left || bottom <= top) {
    ConfDimRect(p, rect(), 70);
    QFont hint;
    CreateClearTypeFont(hint, -15, 400, kUiFaceName);
    DrawTextWithFont(p, QStringLiteral("拖动鼠标框选要发的画面　·　右键或 Esc 取消"), Rect(0, 40, w, 76), 0xE6E6E6,
                     hint, DT_CENTERED);
    return;
  }
  // Four strips that do not overlap, as an overlap would be darkened twice. For a selection from
  // (100, 200) to (400, 500) on 1920 x 1080 they are 1920 x 200 above, 1920 x 580 below, 100 x 300
  // left and 1520 x 300 right.
  ConfDimRect(p, QRect(0, 0, w, top), 120);
  ConfDimRect(p, QRect(0, bottom, w, h - bottom), 120);
  ConfDimRect(p, QRect(0, top, left, bottom - top), 120);
  ConfDimRect(p, QRect(right, top, w - right, bottom - top), 120);
  const COLORREF frame = ConfDarkTheme ? 0xEED322 : 0xB29108;
  FillSolidRect(p, Rect(left, top, right, top + 2), frame);
  FillSolidRect(p, Rect(left, bottom - 2, right, bottom), frame);
  FillSolidRect(p, Rect(left, top, left + 2, bottom), frame);
  FillSolidRect(p, Rect(right - 2, top, right, bottom), frame);
  // The size label sits just above the selection: top = 200 gives 174 to 200. Near the screen edge
  // it moves inside, so top = 10 gives 0 to 22.
  Rect box(left, top - 26 > 0 ? top - 26 : 0, left + 90, top > 22 ? top : 22);
  FillSolidRect(p, box, 0x19130F);
  QFont label;
  CreateClearTypeFont(label, -13, 400, kUiFaceName);
  // The box is dark in both styles, so the label stays light in both.
  DrawTextWithFont(p, QStringLiteral("%1 × %2").arg(right - left).arg(bottom - top), box, 0xEBE7E5, label,
                   DT_CENTERED);
}

void CSnipOverlay::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    Deliver(nullptr);
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  // Both corners start at the same point, so the selection is empty until the mouse moves and no
  // old corner shows.
  m_start = m_end = e->position().toPoint();
  m_dragging = m_started = true;
  update();
}

void CSnipOverlay::mouseMoveEvent(QMouseEvent* e) {
  if (!m_dragging) return;
  m_end = e->position().toPoint();
  update();
}

void CSnipOverlay::mouseReleaseEvent(QMouseEvent* e) {
  // Clearing m_dragging below makes later moves harmless, and a release without a drag is ignored
  // here.
  if (!m_dragging || e->button() != Qt::LeftButton) return;
  m_dragging = false;
  const QPoint pt = e->position().toPoint();
  m_end = pt;
  if (QWidget::mouseGrabber() == this) releaseMouse();
  // The drag may run in any direction: from (300, 250) to (100, 80) gives left 100, top 80 and 200
  // x 170.
  const int left = std::min(m_start.x(), pt.x()), top = std::min(m_start.y(), pt.y());
  const int w = std::abs(m_start.x() - pt.x()), h = std::abs(m_start.y() - pt.y());
  std::unique_ptr<QImage> area;
  if (w >= kMinSide && h >= kMinSide && !m_screen.isNull()) {
    // Widget points serve directly as picture coordinates because paintEvent draws the picture
    // unscaled at 0, 0.
    QImage part = m_screen.copy(left, top, w, h).convertToFormat(QImage::Format_RGB32);
    if (!part.isNull()) area = std::make_unique<QImage>(std::move(part));
  }
  Deliver(std::move(area));
}

void CSnipOverlay::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    Deliver(nullptr);
    return;
  }
  QWidget::keyPressEvent(e);
}

void CSnipOverlay::Deliver(std::unique_ptr<QImage> picture) {
  // The owner gets one message per overlay, even if another key or button event arrives before the
  // closed widget is deleted. A null picture tells it that nothing was chosen.
  if (m_delivered) return;
  m_delivered = true;
  // A gone owner makes the post fail, and the picture is freed with it.
  PostAppMessage(m_owner, m_message, m_userValue, std::move(picture));
  // The cancel paths arrive with the grab from StartScreenSnipWith still held; a finished drag has
  // already released it.
  if (QWidget::mouseGrabber() == this) releaseMouse();
  close();  // deletes the overlay with its picture
}

CSnipOverlay* StartScreenSnipWith(WindowHandle owner, intptr_t userValue, QImage screen, QRect virtualScreen) {
  if (virtualScreen.isEmpty()) {
    QScreen* s = QGuiApplication::primaryScreen();
    virtualScreen = s ? s->virtualGeometry() : QRect(0, 0, 1920, 1080);
  }
  auto* overlay = new CSnipOverlay(owner, WM_APP_SNIP_DONE, userValue, std::move(screen), virtualScreen);
  overlay->show();
  overlay->raise();
  overlay->activateWindow();
  // Qt lets only a visible widget grab the mouse, so this must follow show(). The returned pointer
  // is valid only until the overlay closes and deletes itself.
  overlay->grabMouse();
  overlay->setFocus();
  return overlay;
}

CSnipOverlay* StartScreenSnip(WindowHandle owner, intptr_t userValue) {
  QRect virtualScreen;
  std::string error;
  QImage screen = CaptureVirtualScreen(virtualScreen, error);
  // After a failed capture the overlay still opens: the empty rectangle is replaced by the desktop
  // geometry, the background is a plain fill, and the delivered picture is null.
  return StartScreenSnipWith(owner, userValue, std::move(screen), virtualScreen);
}
