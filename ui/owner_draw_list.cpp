// Items, selection, scrolling and painting of the owner-drawn list boxes.
#include "ui/owner_draw_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "ui/list_navigation.h"

// Keeps the item texts and their heights in two parallel vectors and draws from topIndex downwards
// until the viewport is full. The scroll bar counts items, not pixels; UpdateScrollBar pushes
// topIndex into it, and scrollContentsBy brings the user's scrolling back. Clicks and keys go
// through SelectByUser, which emits selectionChanged, while SetCurSel called from code stays
// silent. MeasureItem runs once per item when it is added, so later height changes need the list
// refilled.
COwnerDrawList::COwnerDrawList(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The viewport is not cleared by Qt, so OnEraseBkgnd must fill all of it.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  verticalScrollBar()->setSingleStep(1);
}

COwnerDrawList::~COwnerDrawList() = default;

bool COwnerDrawList::Create(const Rect& rect, QWidget* parent, int id) {
  if (!parent) return false;
  setParent(parent);
  setGeometry(rect.ToQRect());
  setProperty(kCommandIdProperty, id);
  show();
  return true;
}

int COwnerDrawList::CommandId() const { return CommandIdOf(this); }

int COwnerDrawList::AddString(const QString& text) {
  items.push_back(text);
  // The placeholder keeps both vectors the same length while MeasureItem runs, so an override can
  // already read the new item with GetText.
  heights.push_back(0);
  int index = GetCount() - 1;
  heights[static_cast<size_t>(index)] = std::max(1, MeasureItem(index));
  UpdateScrollBar();
  if (redraw) viewport()->update();
  return index;
}

void COwnerDrawList::ResetContent() {
  items.clear();
  heights.clear();
  curSel = -1;
  topIndex = 0;
  UpdateScrollBar();
  if (redraw) viewport()->update();
}

QString COwnerDrawList::GetText(int index) const {
  if (index < 0 || index >= GetCount()) return QString();
  return items[static_cast<size_t>(index)];
}

int COwnerDrawList::SetCurSel(int index) {
  if (index < -1 || index >= GetCount()) return -1;
  curSel = index;
  if (index >= 0) EnsureVisible(index);
  if (redraw) viewport()->update();
  return index;
}

int COwnerDrawList::GetItemHeight(int index) const {
  if (index < 0 || index >= GetCount()) return 0;
  return heights[static_cast<size_t>(index)];
}

int COwnerDrawList::ClientWidth() const {
  // While a resize is pending the viewport still has its old size, so the widget's own contents
  // rectangle is used.
  return testAttribute(Qt::WA_PendingResizeEvent) ? contentsRect().width() : viewport()->width();
}

int COwnerDrawList::ClientHeight() const {
  return testAttribute(Qt::WA_PendingResizeEvent) ? contentsRect().height() : viewport()->height();
}

// Adds up heights from the last item backwards while they fit. Five rows of 68 in a height of 200:
// 68 and 136 fit, 204 does not, so the result is 3 and the last page holds two rows.
int COwnerDrawList::MaxTopIndex() const {
  int available = ClientHeight();
  int top = GetCount();
  int used = 0;
  while (top > 0 && used + heights[static_cast<size_t>(top - 1)] <= available) {
    used += heights[static_cast<size_t>(top - 1)];
    --top;
  }
  // At least the last item is reachable at the top, even when it is taller than the list.
  return std::min(top, std::max(0, GetCount() - 1));
}

void COwnerDrawList::UpdateScrollBar() {
  int maxTop = MaxTopIndex();
  QScrollBar* bar = verticalScrollBar();
  // Otherwise setRange or setValue could emit valueChanged and reach scrollContentsBy, which would
  // overwrite topIndex before it is clamped and stored.
  bar->blockSignals(true);
  bar->setRange(0, maxTop);
  // The number of items on the last page, at least 1 for an empty list.
  bar->setPageStep(std::max(1, GetCount() - maxTop));
  topIndex = std::clamp(topIndex, 0, maxTop);
  bar->setValue(topIndex);
  bar->blockSignals(false);
}

void COwnerDrawList::SetTopIndex(int index) {
  topIndex = std::clamp(index, 0, MaxTopIndex());
  UpdateScrollBar();
  if (redraw) viewport()->update();
}

void COwnerDrawList::EnsureVisible(int index) {
  if (index < topIndex) {
    SetTopIndex(index);
    return;
  }
  Rect r = GetItemRect(index);
  // Heights differ per item, so the list moves down one item at a time and measures again. It
  // stops at the latest when the item is at the top, even if it is taller than the list.
  while (topIndex < index && r.bottom > ClientHeight()) {
    SetTopIndex(topIndex + 1);
    r = GetItemRect(index);
  }
}

// An item below the visible area still gets its real coordinates, past the client height;
// EnsureVisible relies on that.
Rect COwnerDrawList::GetItemRect(int index) const {
  if (index < topIndex || index >= GetCount()) return Rect();
  int y = 0;
  for (int i = topIndex; i < index; ++i) y += heights[static_cast<size_t>(i)];
  return Rect(0, y, viewport()->width(), y + heights[static_cast<size_t>(index)]);
}

int COwnerDrawList::ItemFromPoint(int x, int y) const {
  if (x < 0 || x >= viewport()->width() || y < 0) return -1;
  int top = 0;
  for (int i = topIndex; i < GetCount(); ++i) {
    int bottom = top + heights[static_cast<size_t>(i)];
    // The bottom edge belongs to the next item: with rows of 68 and topIndex 2, y = 67 hits item 2
    // and y = 68 hits item 3.
    if (y < bottom) return i;
    top = bottom;
    if (top >= viewport()->height()) break;
  }
  return -1;
}

void COwnerDrawList::SetRedraw(bool on) {
  redraw = on;
  viewport()->setUpdatesEnabled(on);
}

void COwnerDrawList::Invalidate(bool) { viewport()->update(); }

Rect COwnerDrawList::ClientRect() const { return Rect(0, 0, viewport()->width(), viewport()->height()); }

uint32_t COwnerDrawList::ItemStateOf(int index) const {
  uint32_t state = 0;
  // Without the first test, index -1 would count as selected whenever curSel is -1.
  if (index >= 0 && index == curSel) state |= ODS_SELECTED;
  if (!isEnabled()) state |= ODS_DISABLED;
  // The focus item of a single-selection list box is its selected one.
  if (hasFocus() && (index == curSel || (index == -1 && GetCount() == 0))) state |= ODS_FOCUS;
  return state;
}

void COwnerDrawList::OnEraseBkgnd(QPainter& painter, const Rect& client) {
  painter.fillRect(client.ToQRect(), palette().base());
}

void COwnerDrawList::PaintItems(QPainter& painter) {
  const int height = viewport()->height();
  if (GetCount() == 0) {
    // An empty list has no row to carry the focus mark, so a placeholder item is drawn while it
    // has focus.
    if (hasFocus()) DrawItem(painter, -1, Rect(0, 0, viewport()->width(), MeasureItem(-1)), ItemStateOf(-1));
    return;
  }
  int y = 0;
  for (int i = topIndex; i < GetCount() && y < height; ++i) {
    Rect r(0, y, viewport()->width(), y + heights[static_cast<size_t>(i)]);
    painter.save();
    // Keeps an item's drawing out of its neighbours; save and restore also stop its painter
    // settings from reaching the next item.
    painter.setClipRect(r.ToQRect());
    DrawItem(painter, i, r, ItemStateOf(i));
    painter.restore();
    y = r.bottom;
  }
}

void COwnerDrawList::OnPaint(QPainter& painter) {
  OnEraseBkgnd(painter, ClientRect());
  PaintItems(painter);
}

void COwnerDrawList::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  OnPaint(painter);
}

// A click beside the items (-1) leaves the selection as it is. Choosing the selected item again
// scrolls it into view but emits nothing.
void COwnerDrawList::SelectByUser(int index) {
  if (index < 0 || index >= GetCount() || index == curSel) {
    if (index >= 0 && index < GetCount()) EnsureVisible(index);
    return;
  }
  SetCurSel(index);
  emit selectionChanged(index);
}

void COwnerDrawList::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() == Qt::LeftButton) {
    QPoint p = event->position().toPoint();
    SelectByUser(ItemFromPoint(p.x(), p.y()));
  }
  // Taking the focus changes the item states, so a repaint is needed even when the selection
  // stays.
  viewport()->update();
}

void COwnerDrawList::mouseDoubleClickEvent(QMouseEvent* event) {
  QPoint p = event->position().toPoint();
  int index = ItemFromPoint(p.x(), p.y());
  if (event->button() == Qt::LeftButton && index >= 0) emit itemDoubleClicked(index);
}

void COwnerDrawList::keyPressEvent(QKeyEvent* event) {
  // The last argument is the size of the last page. A negative target means the key is not handled
  // here and goes to the base class.
  int target = KeyNavigationTarget(event->key(), curSel, GetCount(), GetCount() - MaxTopIndex());
  if (target < 0) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  SelectByUser(target);
}

void COwnerDrawList::wheelEvent(QWheelEvent* event) {
  const int rowHeight = GetCount() > 0 ? GetItemHeight(std::clamp(topIndex, 0, GetCount() - 1)) : 0;
  const int rows = wheel.Rows(event->pixelDelta().y(), event->angleDelta().y(), rowHeight, kWheelScrollItems);
  // Positive rows scroll up: from topIndex 5, 3 rows lead to 2. SetTopIndex clamps at both ends.
  if (rows != 0) SetTopIndex(topIndex - rows);
  event->accept();
}

void COwnerDrawList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A taller list lowers the largest top index, so topIndex may be pulled back here.
  UpdateScrollBar();
}

// Offsets are ignored because the bar's value is already an item index.
void COwnerDrawList::scrollContentsBy(int, int) {
  topIndex = verticalScrollBar()->value();
  viewport()->update();
}
