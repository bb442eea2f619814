// The picture viewer: sizing in the work area and painting.
#include "conference/window/image_viewer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "ui/drawing.h"
#include "ui/theme.h"

// Shows one picture in a borderless window that is hidden rather than closed, so the caller's
// viewer object can be opened again. OpenImageViewer copies the picture into the viewer, sizes the
// window with ImageViewerSize and centres it in the work area. paintEvent then stretches the
// picture to the window less a small border, so the window size alone decides the scale on screen.
CImageViewer::CImageViewer() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("查看图片"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setGeometry(0, 0, 100, 100);
}

QSize ImageViewerSize(int width, int height, const QRect& work) {
  double scale = 1.0;
  // The tighter of the two limits wins. A 2000 x 1770 picture in a 1920 x 1080 area gets 885 /
  // 1770 = 0.5 here and 0.787 from the width, so the window is 1000 x 885. Both sides must be
  // above zero, which OpenImageViewer checks.
  scale = std::min(scale, static_cast<int>(0.82 * work.height()) / static_cast<double>(height));
  scale = std::min(scale, static_cast<int>(0.82 * work.width()) / static_cast<double>(width));
  // The minimums apply to each side separately, so a tiny or very narrow picture loses its
  // proportions.
  return QSize(std::max(80, static_cast<int>(width * scale)), std::max(60, static_cast<int>(height * scale)));
}

void OpenImageViewer(CImageViewer* viewer, const QImage& picture, int width, int height, const QString& caption) {
  if (!viewer || picture.isNull() || width < 1 || height < 1) return;
  // A deep copy keeps the viewer independent of the caller's pixels. If it fails, the viewer keeps
  // its former picture and state.
  QImage copy = picture.copy();
  if (copy.isNull()) return;
  viewer->m_picture = std::move(copy);
  viewer->m_width = width;
  viewer->m_height = height;
  viewer->m_caption = caption;
  QScreen* screen = viewer->screen() ? viewer->screen() : QGuiApplication::primaryScreen();
  QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  QSize size = ImageViewerSize(width, height, work);
  viewer->setGeometry(work.left() + (work.width() - size.width()) / 2, work.top() + (work.height() - size.height()) / 2,
                      size.width(), size.height());
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
  viewer->setFocus();
  // A viewer that is already visible at the same geometry would not repaint from show() alone.
  viewer->update();
}

void CImageViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool dark = ConfDarkTheme != 0;
  Rect client(0, 0, width(), height());
  FillSolidRect(p, client, dark ? 0x19130F : 0xFBF8F6);
  if (!m_picture.isNull()) {
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(client.Deflated(4, 4).ToQRect(), m_picture);
    p.restore();
    GdiFrameRect(p, client, dark ? 0x352A23 : 0xE5DBD3);
  }
}

void CImageViewer::mousePressEvent(QMouseEvent*) { hide(); }

void CImageViewer::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape)
    hide();
  else
    QWidget::keyPressEvent(e);
}
