// The base of the console's owner-drawn list boxes: string items with per-item heights, one selected item, a top
// index that scrolls by whole items, keyboard and mouse selection, and painting through DrawItem.
#pragma once
#include <QAbstractScrollArea>
#include <QString>
#include <cstdint>
#include <vector>

#include "ui/list_navigation.h"
#include "ui/owner_draw_button.h"
#include "ui/rect.h"

class QPainter;

class COwnerDrawList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit COwnerDrawList(QWidget* parent = nullptr);
  ~COwnerDrawList() override;

  bool Create(const Rect& rect, QWidget* parent, int id);
  int CommandId() const;

  int AddString(const QString& text);
  void ResetContent();
  int GetCount() const { return static_cast<int>(items.size()); }
  QString GetText(int index) const;
  int GetCurSel() const { return curSel; }
  // -1 clears the selection; an index out of range fails (-1) and changes nothing.
  int SetCurSel(int index);
  int GetTopIndex() const { return topIndex; }
  // Scrolls so the item is at the top, as far as the items below it allow.
  void SetTopIndex(int index);
  // The item's rectangle in the list's client area (empty above the top index).
  Rect GetItemRect(int index) const;
  int GetItemHeight(int index) const;
  // The item under a client point, -1 for none.
  int ItemFromPoint(int x, int y) const;
  // Redrawing switched off collects changes; switching it on again does not repaint by itself.
  void SetRedraw(bool on);
  // Repaints the client area; with erase the background is painted first (it always is here).
  void Invalidate(bool erase = true);

  // Paints one item; index -1 is the empty list's focus item.
  virtual void DrawItem(QPainter& painter, int index, const Rect& rect, uint32_t state) = 0;
  // Height of a newly added item.
  virtual int MeasureItem(int index) = 0;
  // Fills the client area before the items are drawn.
  virtual void OnEraseBkgnd(QPainter& painter, const Rect& client);
  // Paints the whole client area: background, then the visible items.
  virtual void OnPaint(QPainter& painter);

 signals:
  // The user changed the selection (click or key).
  void selectionChanged(int index);
  void itemDoubleClicked(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

  Rect ClientRect() const;
  // The client size, also before the list is first shown (the viewport is laid out only then).
  int ClientWidth() const;
  int ClientHeight() const;
  uint32_t ItemStateOf(int index) const;
  void PaintItems(QPainter& painter);

 private:
  int MaxTopIndex() const;
  void UpdateScrollBar();
  void EnsureVisible(int index);
  void SelectByUser(int index);

  std::vector<QString> items;
  std::vector<int> heights;
  WheelAccumulator wheel;
  int curSel = -1;
  int topIndex = 0;
  bool redraw = true;
};
