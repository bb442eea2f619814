// The flat header strip of the member list: column titles in muted text on the card colour with a border line
// along the bottom; dragging a column's right edge resizes it.
#pragma once
#include <QString>
#include <QWidget>
#include <vector>

class QPainter;
class CMemberList;

class CFlatHeader : public QWidget {
  Q_OBJECT
 public:
  explicit CFlatHeader(CMemberList* list);
  ~CFlatHeader() override;

  // The font to draw with (null: the widget's own); the member list sets it.
  void SetFont(const QFont* value);
  const QFont* Font() const { return font; }
  // Paints the whole header into the target (the paint, print and print-client paths all come here).
  void PaintTo(QPainter& target);
  int PreferredHeight() const;
  // The column whose right edge lies within a few pixels of x, -1 for none.
  int DividerAt(int x) const;

 signals:
  void columnResized(int column, int width);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  CMemberList* list;
  const QFont* font = nullptr;
  int dragColumn = -1;
  int dragStartX = 0;
  int dragStartWidth = 0;
};
