// The emoji panel: a top-most grid of 32 symbols; a click hands the symbol to the callback and closes the panel.
#pragma once
#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>

// The symbols in grid order, 8 per row.
extern const char16_t EmojiTable[32];

constexpr int kEmojiCell = 30;
constexpr int kEmojiMargin = 8;
constexpr int kEmojiPanelWidth = 256;
constexpr int kEmojiPanelHeight = 136;

// The cell of a client point, -1 for none (the left and top margins count as the first column and row).
int EmojiCellAt(int x, int y);
// Top-left corner of the panel for an anchor, on a primary screen of that width.
QPoint EmojiPanelPosition(QPoint anchor, int screenWidth);

class CEmojiPanel : public QWidget {
 public:
  CEmojiPanel();
  void DestroyPanel();

  int m_hover = -1;
  std::function<void(const QString&)> m_insert;
  QFont m_font;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool event(QEvent*) override;
};

// The one panel of the process, made on first use.
CEmojiPanel& TheEmojiPanel();
// Opens the panel above the anchor (screen coordinates).
void ShowEmojiPanel(QPoint anchor, std::function<void(const QString&)> insert);
