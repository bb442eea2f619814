// The picture viewer: a borderless top-most window that shows a chat picture enlarged; a click or Esc hides it.
#pragma once
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

class CImageViewer : public QWidget {
 public:
  CImageViewer();
  QImage m_picture;
  int m_width = 0, m_height = 0;
  QString m_caption;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
};

// The window size for a picture in a work area: at most 82 % of it, never enlarged, at least 80 x 60.
QSize ImageViewerSize(int width, int height, const QRect& workArea);
void OpenImageViewer(CImageViewer* viewer, const QImage& picture, int width, int height, const QString& caption);
