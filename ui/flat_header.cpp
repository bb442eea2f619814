// Painting and column dragging of the member list's header.
#include "ui/flat_header.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/drawing.h"
#include "ui/member_list.h"
#include "ui/theme.h"

namespace {
// Draws the column titles and turns a drag on a column edge into a new width. Titles and widths
// live in the owning list and are read afresh for painting and hit testing, so the header holds
// only its font pointer and the drag in progress. A press records the column, pointer position and
// width, moves compute the new width from them, and a release ends the drag.
constexpr int kDividerGrip = 4;  // pixels either side of a column edge that start a resize
constexpr int kMaxTitle = 127;   // the longest title the header reads back
}  // namespace

CFlatHeader::CFlatHeader(CMemberList* owner) : QWidget(owner), list(owner) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Tracking delivers moves with no button held, which the resize cursor needs.
  setMouseTracking(true);
}

CFlatHeader::~CFlatHeader() = default;

// Only the pointer is kept, so the font must outlive its use here. The list places the header by
// hand and has to run its UpdateHeader afterwards for a new height to take effect.
void CFlatHeader::SetFont(const QFont* value) {
  font = value;
  updateGeometry();
  update();
}

int CFlatHeader::PreferredHeight() const {
  QFontMetrics metrics(font ? *font : QWidget::font());
  return metrics.height() + 8;
}

void CFlatHeader::PaintTo(QPainter& target) {
  const Rect client(0, 0, width(), height());
  if (client.IsEmpty()) return;
  FillSolidRect(target, client, ThemeCardBg());
  const QFont& drawFont = font ? *font : QWidget::font();
  int left = 0;
  for (int i = 0; i < list->GetColumnCount(); ++i) {
    int w = list->GetColumnWidth(i);
    Rect item(left, 0, left + w, client.bottom);
    QString title = list->GetColumnTitle(i).left(kMaxTitle);
    // Titles start 10 pixels in, so a column of 10 pixels or less shows none.
    Rect textRect(item.left + 10, item.top, item.right, item.bottom);
    if (!textRect.IsEmpty()) {
      DrawTextWithFont(target, title, textRect, ThemeMutedText(), drawFont,
                       DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    left += w;
  }
  FillSolidRect(target, Rect(0, client.bottom - 1, client.right, client.bottom), ThemeBorder());
}

void CFlatHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintTo(painter);
}

// The first edge within reach wins: with edges at 100 and 103, x = 102 gives column 0.
int CFlatHeader::DividerAt(int x) const {
  int edge = 0;
  for (int i = 0; i < list->GetColumnCount(); ++i) {
    edge += list->GetColumnWidth(i);
    if (std::abs(x - edge) <= kDividerGrip) return i;
  }
  return -1;
}

void CFlatHeader::mousePressEvent(QMouseEvent* event) {
  int x = event->position().toPoint().x();
  dragColumn = event->button() == Qt::LeftButton ? DividerAt(x) : -1;
  if (dragColumn >= 0) {
    dragStartX = x;
    dragStartWidth = list->GetColumnWidth(dragColumn);
  }
}

void CFlatHeader::mouseMoveEvent(QMouseEvent* event) {
  int x = event->position().toPoint().x();
  if (dragColumn >= 0 && (event->buttons() & Qt::LeftButton)) {
    // Working from the starting width keeps the edge under the pointer after it hits zero: width
    // 50 pressed at 100 gives 0 at x = 30 and 30 again at x = 80.
    int w = std::max(0, dragStartWidth + x - dragStartX);
    list->SetColumnWidth(dragColumn, w);
    // The list already has the new width when the signal goes out.
    emit columnResized(dragColumn, w);
    return;
  }
  setCursor(DividerAt(x) >= 0 ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void CFlatHeader::mouseReleaseEvent(QMouseEvent*) { dragColumn = -1; }
