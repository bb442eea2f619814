// Columns, rows, selection and painting of the member list.
#include "ui/member_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "ui/drawing.h"
#include "ui/list_navigation.h"
#include "ui/owner_draw_button.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {
// Keeps the rows and columns of a report-style list and paints them, with a header widget above
// the viewport. Scrolling is by whole rows: topIndex is the first row shown, and UpdateScrollBar
// keeps it and the scroll bar in step whenever the row count, row height or viewport height
// changes. Mouse and keyboard choices go through SelectByUser, which emits selectionChanged; the
// selection calls for the program do not emit it. SetupColumns must run before FitColumns can do
// anything, since that needs six columns.
constexpr int kCellPadding = 6;  // text inset inside a cell, as the system's report lists draw it
constexpr int kIconGap = 4;      // space before and after a row's icon
}  // namespace

// Returns the index rows use as their image number, or -1 for a null picture. Pictures are
// stretched to cx × cy without keeping their proportions; if either is not positive they keep
// their own size.
int CImageList::Add(const QImage& image) {
  if (image.isNull()) return -1;
  QImage fitted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Scaling comes after the conversion, so smoothing works on premultiplied pixels and transparent
  // ones do not tint the edges.
  if (cx > 0 && cy > 0 && (fitted.width() != cx || fitted.height() != cy)) {
    fitted = fitted.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  images.push_back(fitted);
  return Count() - 1;
}

CMemberList::CMemberList(QWidget* parent) : QAbstractScrollArea(parent), header(this) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // No cached font here: a list is built before its owner sets the screen DPI, and the cache keeps the DPI of
  // its first use. SetupColumns gives the header its font.
  UpdateHeader();
}

CMemberList::~CMemberList() = default;

bool CMemberList::Create(const Rect& rect, QWidget* parent, int id) {
  if (!parent) return false;
  setParent(parent);
  setGeometry(rect.ToQRect());
  setProperty(kCommandIdProperty, id);
  // Needed because setParent hides the widget.
  show();
  return true;
}

int CMemberList::CommandId() const { return CommandIdOf(this); }

// Call this while the list has no rows. The columns are rebuilt through InsertColumn, which puts a
// blank into rows that already have texts, so existing texts would end up six columns to the
// right.
void CMemberList::SetupColumns() {
  columns.clear();
  const struct {
    const char* title;
    int width;
  } kColumns[] = {{"计算机", 142}, {"节点地址", 88}, {"虚拟 IP", 100}, {"链路", 54}, {"延迟", 52}, {"收发流量", 140}};
  for (const auto& c : kColumns) InsertColumn(GetColumnCount(), QString::fromUtf8(c.title), c.width);
  SetBkColor(ThemeWindowBg());
  SetTextBkColor(ThemePanelBg());
  SetTextColor(ThemeText());
  CreateUiFont(headerFont, 9, false, kUiFaceName);
  setFont(headerFont);
  // The header keeps a pointer to this member, while rows use the widget's own font set just
  // above.
  header.SetFont(&headerFont);
  // Last, because the header height and the number of visible rows follow from the fonts.
  UpdateHeader();
}

// Shares the width out by percentage, then corrects it where texts would not fit. Below 200 usable
// pixels, or with fewer than six columns, the widths stay as they are.
void CMemberList::FitColumns(int width) {
  const int b = width - 2;
  if (b < 200 || GetColumnCount() < 6) return;
  int w0 = b * 24 / 100, w1 = b * 17 / 100, w2 = b * 18 / 100, w3 = b * 10 / 100, w4 = b * 9 / 100;
  // The traffic column takes the remainder, so rounding loses no pixel: b = 600 gives 144, 102,
  // 108, 60, 54 and 132.
  int w5 = b - (w0 + w1 + w2 + w3 + w4);
  // Every column but the computer name holds a text of one length whatever the window (an address, an IP, the
  // link, the latency, the traffic): those are never narrower than their longest usual text in the list's font,
  // which follows the DPI, and the name takes what is left while that is a fair part of the list.
  const QFontMetrics metrics(font());
  auto need = [&](const char* text) {
    return metrics.horizontalAdvance(QString::fromUtf8(text)) + 2 * kCellPadding + 2;
  };
  const int needs[5] = {need("0123456789"), need("10.147.20.100"), need("直连"), need("999 ms"),
                        need("↑999.9 KB  ↓999.9 KB")};
  int* fixed[5] = {&w1, &w2, &w3, &w4, &w5};
  bool tooNarrow = false;
  for (int i = 0; i < 5; ++i) tooNarrow = tooNarrow || *fixed[i] < needs[i];
  if (tooNarrow) {
    // First the columns that are short grow to their texts; when that leaves the name too little, every one of
    // them takes just its text.
    for (bool tight : {false, true}) {
      int taken = 0;
      for (int i = 0; i < 5; ++i) taken += tight ? needs[i] : std::max(*fixed[i], needs[i]);
      // The name must keep 15 percent. With b = 560 and needs of 90, 100, 40, 60 and 170, the
      // first pass takes 481 and leaves 79, under the required 84; the tight pass takes 460 and
      // leaves 100. If both passes fail, the percentage widths stand.
      if (b - taken < b * 15 / 100) continue;
      for (int i = 0; i < 5; ++i) *fixed[i] = tight ? needs[i] : std::max(*fixed[i], needs[i]);
      w0 = b - taken;
      break;
    }
  }
  const int widths[6] = {w0, w1, w2, w3, w4, w5};
  for (int i = 0; i < 6; ++i) columns[static_cast<size_t>(i)].width = widths[i];
  header.update();
  viewport()->update();
}

int CMemberList::InsertColumn(int index, const QString& title, int width) {
  index = std::clamp(index, 0, GetColumnCount());
  columns.insert(columns.begin() + index, Column{title, std::max(0, width)});
  // Texts at and after the new column move along with their columns. Shorter rows need no padding,
  // as GetItemText gives an empty string for a missing text.
  for (Row& row : rows) {
    if (static_cast<int>(row.texts.size()) > index) row.texts.insert(row.texts.begin() + index, QString());
  }
  header.update();
  viewport()->update();
  return index;
}

int CMemberList::GetColumnWidth(int column) const {
  if (column < 0 || column >= GetColumnCount()) return 0;
  return columns[static_cast<size_t>(column)].width;
}

void CMemberList::SetColumnWidth(int column, int width) {
  if (column < 0 || column >= GetColumnCount()) return;
  columns[static_cast<size_t>(column)].width = std::max(0, width);
  header.update();
  viewport()->update();
}

QString CMemberList::GetColumnTitle(int column) const {
  if (column < 0 || column >= GetColumnCount()) return QString();
  return columns[static_cast<size_t>(column)].title;
}

// Stores only the first column's text; the others are added by SetItemText.
int CMemberList::InsertItem(int index, const QString& text, int image) {
  index = std::clamp(index, 0, GetItemCount());
  Row row;
  row.texts.push_back(text);
  row.image = image;
  rows.insert(rows.begin() + index, std::move(row));
  // Keeps the same row selected: with row 2 selected, inserting at 1 makes it row 3. No selection
  // (-1) is never shifted, since index is at least 0.
  if (selected >= index) ++selected;
  UpdateScrollBar();
  viewport()->update();
  return index;
}

bool CMemberList::SetItemText(int item, int subItem, const QString& text) {
  // A list without columns still accepts column 0, which is painted across the full width.
  if (item < 0 || item >= GetItemCount() || subItem < 0 || subItem >= std::max(1, GetColumnCount())) return false;
  Row& row = rows[static_cast<size_t>(item)];
  if (static_cast<int>(row.texts.size()) <= subItem) row.texts.resize(static_cast<size_t>(subItem) + 1);
  // Setting the same text again costs no repaint and still returns true.
  if (row.texts[static_cast<size_t>(subItem)] != text) {
    row.texts[static_cast<size_t>(subItem)] = text;
    viewport()->update();
  }
  return true;
}

QString CMemberList::GetItemText(int item, int subItem) const {
  if (item < 0 || item >= GetItemCount() || subItem < 0) return QString();
  const Row& row = rows[static_cast<size_t>(item)];
  return subItem < static_cast<int>(row.texts.size()) ? row.texts[static_cast<size_t>(subItem)] : QString();
}

bool CMemberList::SetItemImage(int item, int image) {
  if (item < 0 || item >= GetItemCount()) return false;
  rows[static_cast<size_t>(item)].image = image;
  viewport()->update();
  return true;
}

int CMemberList::GetItemImage(int item) const {
  if (item < 0 || item >= GetItemCount()) return -1;
  return rows[static_cast<size_t>(item)].image;
}

bool CMemberList::DeleteItem(int item) {
  if (item < 0 || item >= GetItemCount()) return false;
  rows.erase(rows.begin() + item);
  // Deleting the selected row clears the selection rather than moving it to a neighbour, and no
  // signal is emitted.
  if (selected == item) {
    selected = -1;
  } else if (selected > item) {
    --selected;
  }
  UpdateScrollBar();
  viewport()->update();
  return true;
}

void CMemberList::DeleteAllItems() {
  rows.clear();
  selected = -1;
  topIndex = 0;
  UpdateScrollBar();
  viewport()->update();
}

// -1 clears the selection; other indexes outside the list are ignored.
void CMemberList::SetSelectedItem(int item) {
  if (item < -1 || item >= GetItemCount()) return;
  selected = item;
  if (item >= 0) EnsureVisible(item);
  viewport()->update();
}

// The list keeps the pointer and reads it when measuring and painting, so the images must stay
// alive until another list or null is set. Their height can change the row height, hence the new
// scroll range.
void CMemberList::SetImageList(CImageList* images) {
  imageList = images;
  UpdateScrollBar();
  viewport()->update();
}

void CMemberList::SetBkColor(COLORREF colour) {
  bkColor = colour;
  viewport()->update();
}

void CMemberList::SetTextBkColor(COLORREF colour) {
  textBkColor = colour;
  viewport()->update();
}

void CMemberList::SetTextColor(COLORREF colour) {
  textColor = colour;
  viewport()->update();
}

// The taller of text plus 4 and image plus 2: a 16-pixel font gives 20, and 24-pixel images raise
// that to 26.
int CMemberList::RowHeight() const {
  int h = QFontMetrics(font()).height() + 4;
  if (imageList && imageList->cy + 2 > h) h = imageList->cy + 2;
  return h;
}

// Counts only rows that fit completely, so the last row can be scrolled fully into view. It is at
// least 1 even before the viewport has a height.
int CMemberList::VisibleRows() const { return std::max(1, viewport()->height() / std::max(1, RowHeight())); }

void CMemberList::UpdateHeader() {
  int h = header.PreferredHeight();
  // The margin keeps the viewport, and so row coordinates, below the header.
  setViewportMargins(0, h, 0, 0);
  header.setGeometry(0, 0, width(), h);
  UpdateScrollBar();
}

void CMemberList::UpdateScrollBar() {
  int maxTop = std::max(0, GetItemCount() - VisibleRows());
  QScrollBar* bar = verticalScrollBar();
  // Without blocking, setting the range or value could call scrollContentsBy and overwrite
  // topIndex halfway through.
  bar->blockSignals(true);
  bar->setRange(0, maxTop);
  bar->setPageStep(VisibleRows());
  // Pulls the view back when rows disappear: with 10 visible rows and topIndex 20, shrinking to 24
  // rows gives 14. The range is set first because the bar clamps its value to it.
  topIndex = std::clamp(topIndex, 0, maxTop);
  bar->setValue(topIndex);
  bar->blockSignals(false);
}

void CMemberList::SetTop(int index) {
  topIndex = std::clamp(index, 0, std::max(0, GetItemCount() - VisibleRows()));
  UpdateScrollBar();
  viewport()->update();
}

// Scrolls no further than needed. With 10 visible rows from 3, item 15 moves the top to 6 and
// becomes the last full row.
void CMemberList::EnsureVisible(int item) {
  if (item < 0 || item >= GetItemCount()) return;
  if (item < topIndex) {
    SetTop(item);
  } else if (item >= topIndex + VisibleRows()) {
    SetTop(item - VisibleRows() + 1);
  }
}

// In viewport coordinates. Rows above the view give an empty rectangle; rows below it get a
// position past the bottom, which paintEvent uses to stop.
Rect CMemberList::GetItemRect(int item) const {
  if (item < topIndex || item >= GetItemCount()) return Rect();
  int y = (item - topIndex) * RowHeight();
  return Rect(0, y, viewport()->width(), y + RowHeight());
}

int CMemberList::HitTest(int x, int y) const {
  if (x < 0 || y < 0 || x >= viewport()->width()) return -1;
  // With topIndex 3 and rows of 20 pixels, y = 45 gives item 5.
  int item = topIndex + y / std::max(1, RowHeight());
  return item < GetItemCount() ? item : -1;
}

// Selection overrides the striping. Stripes follow the item number, not the screen position, so
// they travel with the rows while scrolling. Column 3, the link, has the accent text colour.
CMemberList::CellColors CMemberList::OnCustomDrawReflect(int item, int subItem) const {
  CellColors colors;
  if (item == selected) {
    colors.background = ThemeAccentTint();
  } else if (item % 2) {
    colors.background = ThemePanelBg();
  } else {
    colors.background = ThemeWindowBg();
  }
  colors.text = subItem == 3 ? ThemeAccent() : ThemeText();
  return colors;
}

void CMemberList::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const int w = viewport()->width(), h = viewport()->height();
  FillSolidRect(painter, Rect(0, 0, w, h), bkColor);
  const QFont& rowFont = font();
  const int rowHeight = RowHeight();
  for (int item = topIndex; item < GetItemCount(); ++item) {
    Rect row = GetItemRect(item);
    // A row partly below the edge is still drawn.
    if (row.top >= h) break;
    int left = 0;
    for (int column = 0; column < std::max(1, GetColumnCount()); ++column) {
      int cw = GetColumnCount() ? GetColumnWidth(column) : w;
      Rect cell(left, row.top, left + cw, row.top + rowHeight);
      // Advanced before the empty check, so left stays the true column edge.
      left += cw;
      if (cell.IsEmpty()) continue;
      CellColors colors = OnCustomDrawReflect(item, column);
      FillSolidRect(painter, cell, colors.background);
      Rect text = cell.Deflated(kCellPadding, 0);
      if (column == 0 && imageList) {
        int image = GetItemImage(item);
        Rect icon(cell.left + kIconGap, cell.top + (rowHeight - imageList->cy) / 2, cell.left + kIconGap + imageList->cx,
                  cell.top + (rowHeight - imageList->cy) / 2 + imageList->cy);
        if (image >= 0 && image < imageList->Count()) {
          painter.save();
          // Keeps the icon from spilling out of a column narrower than itself.
          painter.setClipRect(cell.ToQRect());
          AlphaBlitBitmap(painter, imageList->images[static_cast<size_t>(image)], icon);
          painter.restore();
        }
        // Done even for a row without an image, so all names start at the same place.
        text.left = icon.right + kIconGap;
      }
      if (!text.IsEmpty()) {
        DrawTextWithFont(painter, GetItemText(item, column), text, colors.text, rowFont,
                         DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
      }
    }
    // Space right of the last column belongs to the row's background too (full-row selection).
    if (left < w) FillSolidRect(painter, Rect(left, row.top, w, row.bottom), OnCustomDrawReflect(item, 0).background);
  }
}

// A click on empty space arrives as -1 and leaves the selection alone.
void CMemberList::SelectByUser(int item) {
  if (item < 0 || item >= GetItemCount()) return;
  // Comes before the comparison, so choosing the row already selected still scrolls it back into
  // view.
  EnsureVisible(item);
  if (item == selected) return;
  selected = item;
  viewport()->update();
  emit selectionChanged(item);
}

void CMemberList::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  QPoint p = event->position().toPoint();
  // Taken before selecting, because SelectByUser may scroll and put another row under the pointer.
  int item = HitTest(p.x(), p.y());
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) SelectByUser(item);
  // Sent after the selection, so a handler finds the clicked row selected. The item is -1 when the
  // click missed the rows.
  if (event->button() == Qt::RightButton) emit rightClicked(item, event->globalPosition().toPoint());
}

void CMemberList::mouseDoubleClickEvent(QMouseEvent* event) {
  QPoint p = event->position().toPoint();
  int item = HitTest(p.x(), p.y());
  if (event->button() == Qt::LeftButton && item >= 0) emit itemDoubleClicked(item);
}

void CMemberList::keyPressEvent(QKeyEvent* event) {
  int target = KeyNavigationTarget(event->key(), selected, GetItemCount(), VisibleRows());
  // Keys that do not navigate, and all keys in an empty list, go on to the base class.
  if (target < 0) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  SelectByUser(target);
}

void CMemberList::wheelEvent(QWheelEvent* event) {
  const int rows = wheel.Rows(event->pixelDelta().y(), event->angleDelta().y(), RowHeight(), kWheelScrollItems);
  // Positive rows mean up, so they are subtracted: one notch of 120 gives 3 rows and takes the top
  // from 10 to 7.
  if (rows != 0) SetTop(topIndex - rows);
  // Accepted even when nothing moved, so an enclosing widget does not scroll instead.
  event->accept();
}

void CMemberList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The header follows the new width, but column widths change only through FitColumns or
  // SetColumnWidth.
  UpdateHeader();
}

// Reached when the bar itself is moved. The pixel offsets are ignored because the bar's value is
// already a row index.
void CMemberList::scrollContentsBy(int, int) {
  topIndex = verticalScrollBar()->value();
  viewport()->update();
}
