// The member list of the selected network: a report list of six columns under a flat header, one row per member
// with an optional avatar from its image list, rows striped in the palette and the selected row tinted.
#pragma once
#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QString>
#include <vector>

#include "ui/colorref.h"
#include "ui/flat_header.h"
#include "ui/list_navigation.h"
#include "ui/rect.h"

// Small icons of one size, shown in front of a row's first column.
struct CImageList {
  int cx = 0;
  int cy = 0;
  std::vector<QImage> images;
  // Adds the picture scaled to the list's size; its index, -1 for a null picture.
  int Add(const QImage& image);
  int Count() const { return static_cast<int>(images.size()); }
};

class CMemberList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  struct Column {
    QString title;
    int width = 0;
  };
  // Colours of one cell as the custom-draw step chooses them.
  struct CellColors {
    COLORREF background = 0;
    COLORREF text = 0;
  };

  explicit CMemberList(QWidget* parent = nullptr);
  ~CMemberList() override;

  bool Create(const Rect& rect, QWidget* parent, int id);
  int CommandId() const;

  // The six columns, the list's colours and the header's own 9-point font.
  void SetupColumns();
  // Column widths from the list width: nothing below 202.
  void FitColumns(int width);

  int InsertColumn(int index, const QString& title, int width);
  int GetColumnCount() const { return static_cast<int>(columns.size()); }
  int GetColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);
  QString GetColumnTitle(int column) const;

  int InsertItem(int index, const QString& text, int image = -1);
  bool SetItemText(int item, int subItem, const QString& text);
  QString GetItemText(int item, int subItem) const;
  bool SetItemImage(int item, int image);
  int GetItemImage(int item) const;
  bool DeleteItem(int item);
  void DeleteAllItems();
  int GetItemCount() const { return static_cast<int>(rows.size()); }
  // The selected row, -1 for none.
  int GetSelectedItem() const { return selected; }
  void SetSelectedItem(int item);
  int GetTopIndex() const { return topIndex; }
  void EnsureVisible(int item);

  void SetImageList(CImageList* images);
  CImageList* GetImageList() const { return imageList; }

  void SetBkColor(COLORREF colour);
  void SetTextBkColor(COLORREF colour);
  void SetTextColor(COLORREF colour);
  COLORREF GetBkColor() const { return bkColor; }
  COLORREF GetTextBkColor() const { return textBkColor; }
  COLORREF GetTextColor() const { return textColor; }

  int RowHeight() const;
  // The row's rectangle in the client area below the header; empty when it is scrolled away.
  Rect GetItemRect(int item) const;
  // The row under a point of the client area below the header, -1 for none.
  int HitTest(int x, int y) const;

  // The colours of one cell (item pre-paint and sub-item pre-paint in one step).
  CellColors OnCustomDrawReflect(int item, int subItem) const;

  CFlatHeader& Header() { return header; }
  const QFont& HeaderFont() const { return headerFont; }

 signals:
  void selectionChanged(int item);
  void itemDoubleClicked(int item);
  // Right click on a row (or -1 below the rows), with the global position for a menu.
  void rightClicked(int item, QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  struct Row {
    std::vector<QString> texts;
    int image = -1;
  };
  void UpdateHeader();
  void UpdateScrollBar();
  int VisibleRows() const;
  void SetTop(int index);
  void SelectByUser(int item);

  QFont headerFont;
  CFlatHeader header;
  std::vector<Column> columns;
  std::vector<Row> rows;
  CImageList* imageList = nullptr;
  int selected = -1;
  int topIndex = 0;
  WheelAccumulator wheel;
  COLORREF bkColor = 0x19130F;
  COLORREF textBkColor = 0x231B16;
  COLORREF textColor = 0xEBE7E5;
};
