// The emoji panel: placement, painting and picking.
#include "conference/window/emoji_panel.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Shows a grid of symbols and hands the one clicked to a callback. ShowEmojiPanel stores the
// callback in the single shared panel, places it and activates it; a press, Esc or loss of
// activation hides it again, and the object stays for the next call. Painting, hovering and
// picking share one cell index, row * 8 + column, which is also the index into this table. Each
// entry must fit one UTF-16 unit, because it is turned into text through a single QChar.
const char16_t EmojiTable[32] = {
    0x263A, 0x263B, 0x2639, 0x2600, 0x2601, 0x2602, 0x2603, 0x26A1,  //
    0x2708, 0x2709, 0x270E, 0x2702, 0x270C, 0x270B, 0x2615, 0x26BD,  //
    0x26BE, 0x2605, 0x2606, 0x2665, 0x2666, 0x2663, 0x2660, 0x266A,  //
    0x266B, 0x2714, 0x2716, 0x27A4, 0x25CF, 0x25CB, 0x25C6, 0x25C7,
};

int EmojiCellAt(int x, int y) {
  // Truncation toward zero puts the margins into the first column and row.
  const int column = (x - kEmojiMargin) / kEmojiCell;
  // The point (100, 50) gives column 92 / 30 = 3 and row 42 / 30 = 1, so cell 11. On the right, x
  // = 248 gives column 8 and is rejected below.
  const int row = (y - kEmojiMargin) / kEmojiCell;
  if (column < 0 || column > 7 || row < 0 || row > 3) return -1;
  return row * 8 + column;
}

QPoint EmojiPanelPosition(QPoint anchor, int screenWidth) {
  int x = anchor.x();
  // On a 1920 wide screen an anchor at x = 1800 is pulled back to 1664.
  if (x + kEmojiPanelWidth > screenWidth) x = screenWidth - kEmojiPanelWidth;
  // 142 is the panel height of 136 plus a gap of 6. An anchor less than 142 below the top edge
  // gets y = 0.
  int y = std::max(0, anchor.y() - 142);
  return QPoint(x, y);
}

CEmojiPanel::CEmojiPanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("表情"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, move events come only while a button is held, and the hover cell would not
  // follow the pointer.
  setMouseTracking(true);
  setFixedSize(kEmojiPanelWidth, kEmojiPanelHeight);
}

void CEmojiPanel::DestroyPanel() { hide(); }

void CEmojiPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool dark = ConfDarkTheme != 0;
  Rect client(0, 0, width(), height());
  FillSolidRect(p, client, dark ? 0x231B16 : 0xFFFFFF);
  GdiFrameRect(p, client, dark ? 0x352A23 : 0xE5DBD3);
  for (int i = 0; i < 32; ++i) {
    // The inverse of EmojiCellAt: cell 11 starts at x = 8 + 3 * 30 = 98 and y = 8 + 1 * 30 = 38.
    Rect cell(kEmojiMargin + (i % 8) * kEmojiCell, kEmojiMargin + (i / 8) * kEmojiCell, 0, 0);
    cell.right = cell.left + kEmojiCell;
    cell.bottom = cell.top + kEmojiCell;
    if (i == m_hover) FillSolidRect(p, cell, dark ? 0x2B211B : 0xF8F2ED);
    DrawTextWithFont(p, QString(QChar(EmojiTable[i])), cell, dark ? 0xEBE7E5 : 0x37291F, m_font, DT_CENTERED);
  }
}

void CEmojiPanel::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  int cell = EmojiCellAt(pt.x(), pt.y());
  if (cell != m_hover) {
    m_hover = cell;
    update();
  }
}

void CEmojiPanel::mousePressEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  int cell = EmojiCellAt(pt.x(), pt.y());
  // Closed before the callback runs, so the callback can move the focus freely.
  auto insert = m_insert;
  // The callback runs from a local copy, so it stays intact even if it calls ShowEmojiPanel, which
  // replaces m_insert. A press outside the cells closes the panel too, but inserts nothing.
  DestroyPanel();
  if (cell >= 0 && insert) insert(QString(QChar(EmojiTable[cell])));
}

void CEmojiPanel::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    DestroyPanel();
    return;
  }
  QWidget::keyPressEvent(e);
}

bool CEmojiPanel::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate && isVisible()) DestroyPanel();
  return QWidget::event(e);
}

CEmojiPanel& TheEmojiPanel() {
  // Kept for the process; a static widget would outlive the application object.
  static QPointer<CEmojiPanel> panel;
  // QPointer becomes null when the widget is destroyed, so a later call builds a new panel instead
  // of using a dead one.
  if (!panel) panel = new CEmojiPanel();
  return *panel;
}

void ShowEmojiPanel(QPoint anchor, std::function<void(const QString&)> insert) {
  CEmojiPanel& panel = TheEmojiPanel();
  panel.m_insert = std::move(insert);
  panel.hide();
  CreateClearTypeFont(panel.m_font, -20, 400, QStringLiteral("Segoe UI Symbol"));
  QScreen* screen = QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->geometry().width() : 1920;
  panel.move(EmojiPanelPosition(anchor, screenWidth));
  panel.show();
  panel.raise();
  // Activation brings Esc to the panel and lets the later WindowDeactivate event close it.
  panel.activateWindow();
}
