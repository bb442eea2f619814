// Rows, heights and painting of the message list.
#include "ui/session_list.h"

#include <QPainter>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Keeps the message texts beside a list of empty rows: a row's index is its message's index, and
// measuring and painting look the texts up by it. SetMessages fills both in step, MeasureItem
// derives a row's height from its wrapped body, and DrawItem paints at fixed offsets that this
// height has to cover. With no rows, OnPaint draws the hint itself instead of handing over to the
// base list.
const QString kSessionListHint =
    QStringLiteral("暂无网内消息：在上面输入内容点「发送」，每条按「时间 + 机器」和正文两行显示");

CSessionList::CSessionList(QWidget* parent) : COwnerDrawList(parent) {}

CSessionList::~CSessionList() = default;

// The messages are stored before the rows are added because MeasureItem and DrawItem read them by
// index. Passing Messages() back in is allowed and skips the copy.
void CSessionList::SetMessages(const std::vector<SessionMessage>& rows) {
  if (&rows != &messages) messages = rows;
  SetRedraw(false);
  ResetContent();
  for (size_t i = 0; i < messages.size(); ++i) AddString(QString());
  if (GetCount() > 0) SetTopIndex(GetCount() - 1);
  SetRedraw(true);
  Invalidate(false);
}

int CSessionList::MeasureItem(int index) {
  int clientWidth = ClientWidth();
  // A client 400 wide wraps at 358, while DrawItem gives the body 376 in a row of that width, so
  // painting needs no more lines than were measured.
  int wrap = clientWidth <= 80 ? 220 : clientWidth - 42;
  int h = 18;
  if (index >= 0 && index < static_cast<int>(messages.size())) {
    Rect measured = CalcTextRect(messages[static_cast<size_t>(index)].body, Rect(0, 0, wrap, 0), UiFontBody(),
                                 DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    if (measured.Height() >= 19) h = measured.Height();
  }
  // The 32 covers the 24 pixels above the body and the 6 below it, with 2 to spare; the shortest
  // row is 18 + 32 = 50.
  return h + 32;
}

void CSessionList::OnEraseBkgnd(QPainter& painter, const Rect& client) {
  FillSolidRect(painter, client, ThemePanelBg());
}

void CSessionList::OnPaint(QPainter& painter) {
  const Rect client = ClientRect();
  if (GetCount() == 0) {
    FillSolidRect(painter, client, ThemePanelBg());
    DrawTextWithFont(painter, kSessionListHint, Rect(client.left + 16, client.top, client.right - 16, client.bottom),
                     ThemeMutedText(), UiFontBody(), DT_WORDBREAK);
    return;
  }
  COwnerDrawList::OnPaint(painter);
}

void CSessionList::DrawItem(QPainter& painter, int index, const Rect& rect, uint32_t) {
  if (index < 0) return;
  if (index == GetCount() - 1) {
    FillSolidRect(painter, rect, ThemeSelectedRow());
    FillSolidRect(painter, Rect(rect.left, rect.top, rect.left + 2, rect.bottom), ThemeAccent());
  } else {
    FillSolidRect(painter, rect, (index % 2) ? ThemePanelBg() : ThemeWindowBg());
  }
  FillSolidRect(painter, Rect(rect.left + 10, rect.bottom - 1, rect.left + 10 + (rect.Width() - 20), rect.bottom),
                ThemeBorder());
  // A row without a message keeps its background and separator but gets no text.
  if (index >= static_cast<int>(messages.size())) return;
  const SessionMessage& m = messages[static_cast<size_t>(index)];

  const int timeWidth = TextWidth(m.time, UiFontMono());
  DrawTextWithFont(painter, m.time, Rect(rect.left + 12, rect.top + 4, rect.left + 12 + timeWidth + 2, rect.top + 22),
                   ThemeMutedText(), UiFontMono(), DT_SINGLELINE | DT_VCENTER);
  const int senderLeft = rect.left + 12 + timeWidth + 10;
  const int senderWidth = TextWidth(m.sender, UiFontBodyBold());
  // DT_NOPREFIX draws an ampersand in a name as it is instead of underlining the next letter.
  DrawTextWithFont(painter, m.sender, Rect(senderLeft, rect.top + 4, senderLeft + senderWidth + 2, rect.top + 22),
                   m.mine ? ThemeAccent() : ThemeText(), UiFontBodyBold(), DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  DrawTextWithFont(painter, m.body, Rect(rect.left + 12, rect.top + 24, rect.right - 12, rect.bottom - 6),
                   ThemeText(), UiFontBody(), DT_WORDBREAK | DT_NOPREFIX);
}
