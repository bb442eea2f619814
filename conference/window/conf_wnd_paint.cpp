// Conference window: layout, painting of every area, the drawn caption, chat scrolling and the mouse.
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <climits>

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_notices.h"
#include "conference/window/conf_wnd.h"
#include "conference/window/image_viewer.h"
#include "ui/drawing.h"
#include "ui/theme.h"


namespace {
// Paints the window from the rectangles in m_rc and translates mouse input back through the same
// rectangles. Layout fills m_rc; paintEvent and RenderToImage both draw through PaintAll.
// PaintChatList also computes the scroll range and records where pictures lie, so the mouse
// handlers work with the state of the last painting. m_scrollOffset is the distance in pixels from
// the newest row: 0 shows the end of the chat and m_scrollMax its beginning. Handlers change state
// and request a repaint instead of drawing.
constexpr uint32_t kSingle = DT_SINGLELINE | DT_VCENTER;
constexpr uint32_t kWrap = DT_WORDBREAK | DT_NOPREFIX;
// COLORREF stores blue, green, red from the high byte down, so this is red FD with green and blue
// E2: a pale red.
constexpr COLORREF kCloseHover = 0xE2E2FD;

// Height and the width actually used of wrapped text.
QSize WrappedSize(const QString& text, const QFont& font, int width) {
  // A narrow window can make the width zero or negative, hence the minimum of 1. The huge height
  // leaves the wrapped text unbounded, and halving INT_MAX leaves room for coordinate sums.
  QRect r = QFontMetrics(font).boundingRect(QRect(0, 0, std::max(1, width), INT_MAX / 2), Qt::TextWordWrap, text);
  return r.size();
}

void PenLine(QPainter& p, int x1, int y1, int x2, int y2, COLORREF c) { GdiPolyline(p, {{x1, y1}, {x2, y2}}, c); }

void StretchHalftone(QPainter& p, const QImage& image, const QRect& target) {
  // Saving the painter keeps the smoothing hint from affecting whatever is drawn next.
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(target, image);
  p.restore();
}

bool Mobile(const QString& platform) {
  // The search is case-sensitive and matches anywhere in the text, so the platform name has to be
  // in lower case.
  return platform.contains(QLatin1String("android")) || platform.contains(QLatin1String("ios")) ||
         platform.contains(QLatin1String("iphone"));
}

// Displayed size of a chat picture.
void PictureSize(const ConfChatRow& row, int& dw, int& dh) {
  if (row.pictureWidth < 1) {
    dw = 220;
    dh = 140;
  } else {
    // Small pictures are not enlarged and wide ones shrink to 220: 1200 x 900 becomes 220 x 165.
    // The product is 64-bit because the height comes from the sender and could overflow an int.
    dw = std::min(row.pictureWidth, 220);
    dh = static_cast<int>(static_cast<int64_t>(dw) * row.pictureHeight / row.pictureWidth);
  }
  // The height limits win over the proportions: 1200 x 100 would give a height of 18 and is drawn
  // 40 high, while 100 x 1000 is cut to 200.
  dh = std::clamp(dh, 40, 200);
}
}  // namespace

void CConfWnd::Layout() {
  // The rectangles are computed before the check for the edit, so the painting has a valid layout
  // even while there are no controls.
  m_rc = ComputeConfLayout(width(), height());
  if (!m_edit) return;
  m_edit->setGeometry(m_rc.edit.ToQRect());
  const std::pair<CFlatButton*, Rect> moves[] = {
      {m_btnSend, m_rc.sendButton},     {m_btnPicture, m_rc.pictureButton}, {m_btnEmoji, m_rc.emojiButton},
      {m_btnFile, m_rc.fileButton},     {m_btnSnip, m_rc.shotButton},       {m_btnStyle, m_rc.styleButton},
      {m_btnClear, m_rc.clearButton},   {m_btnCamera, m_rc.cameraButton},   {m_btnMic, m_rc.micButton},
      {m_btnEnd, m_rc.endButton}};
  for (const auto& [b, r] : moves)
    if (b) b->setGeometry(r.ToQRect());
}

void CConfWnd::resizeEvent(QResizeEvent*) {
  // Resize events that come before the edit exists are ignored.
  if (!m_edit) return;
  Layout();
  update();
}

void CConfWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintAll(p);
}

QImage CConfWnd::RenderToImage() {
  QImage image(width(), height(), QImage::Format_ARGB32_Premultiplied);
  {
    // The inner scope ends this painter before the loop opens others, since an image accepts one
    // active painter at a time.
    QPainter p(&image);
    PaintAll(p);
  }
  // The child controls on top, as the screen shows them.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!child->isVisible() && !isVisible()) continue;
    QPainter p(&image);
    // Controls are separate widgets that PaintAll does not draw, so each is rendered at its own
    // position in the window.
    child->render(&p, child->pos(), QRegion(), QWidget::DrawChildren | QWidget::DrawWindowBackground);
  }
  return image;
}

QString CConfWnd::EngineStatusText() {
  return QString::fromStdString(m_isHost ? m_host.StatusText() : m_client.StatusText());
}

// Paints from back to front, so the order of the calls matters: backgrounds come first, and frames
// that must stay visible follow the content they surround.
void CConfWnd::PaintAll(QPainter& p) {
  FillSolidRect(p, Rect(0, 0, width(), height()), qmconf::ThemeWindowBg());
  PaintHeader(p);

  FillSolidRect(p, m_rc.chat, qmconf::ThemePanelBg());
  // Must come before the scroll bar below, because it computes m_scrollMax, m_scrollPage and
  // m_scrollContent for the current rows and size. The frames follow it, so rows running up to the
  // edge cannot cover them.
  PaintChatList(p);
  GdiFrameRect(p, m_rc.chat, qmconf::ConfOuterBorder());
  GdiFrameRect(p, m_rc.chat.Deflated(1, 1), qmconf::ThemeBorder());

  // A bar under 40 pixels is left out. The thumb has a minimum of 26 pixels, so there would be
  // hardly any way left for it to travel.
  if (m_rc.scrollBar.Height() >= 40) {
    FillSolidRect(p, m_rc.scrollBar, qmconf::ThemeCardBg());
    GdiFrameRect(p, m_rc.scrollBar, qmconf::ThemeBorder());
    int length, thumb, free, thumbTop;
    if (m_scrollMax > 0 && m_scrollContent > 0 && ThumbGeometry(length, thumb, free, thumbTop)) {
      FillSolidRect(p, Rect(m_rc.scrollBar.left + 2, thumbTop, m_rc.scrollBar.right - 1, thumbTop + thumb),
                    qmconf::ThemeMutedText());
    }
  }

  // A negative deflation enlarges the rectangle, here by one pixel on each side.
  Rect tool = m_rc.toolbar.Deflated(-1, -1);
  GdiRoundRect(p, tool, 16, 16, qmconf::ThemeCardBg(), qmconf::ThemeCardBg());
  GdiFrameRect(p, tool, qmconf::ThemeBorder());

  // Two nested fills make a double border around the edit: the outer one shows as a ring one pixel
  // wide, the inner as another, and the edit control covers the middle.
  FillSolidRect(p, m_rc.edit.Deflated(-2, -2), qmconf::ConfOuterBorder());
  FillSolidRect(p, m_rc.edit.Deflated(-1, -1), qmconf::ThemeBorder());

  DrawTextWithFont(p, QStringLiteral("Enter 发送　·　Ctrl+Enter 换行　·　图片/文件会直接传给会里的人"), m_rc.hint,
                   qmconf::ThemeMutedText(), m_fontTiny, kSingle | DT_END_ELLIPSIS);
  PaintStatusLine(p);

  FillSolidRect(p, m_rc.camera, qmconf::ThemeCardBg());
  GdiFrameRect(p, m_rc.camera, qmconf::ThemeBorder());
  PaintCamera(p);
  PaintVoicePanel(p);

  const Rect& hb = m_rc.hostBox;
  FillSolidRect(p, hb, qmconf::ThemePanelBg());
  GdiFrameRect(p, hb, qmconf::ThemeBorder());
  DrawTextWithFont(p, QStringLiteral("发起人"), Rect(hb.left + 12, hb.top + 6, hb.right - 12, hb.top + 24),
                   qmconf::ThemeMutedText(), m_fontTiny, kSingle);
  // A member also sees the host's address if it is known; the host sees its own name with the mark
  // for oneself.
  QString hostLine = m_isHost ? m_ownName + QStringLiteral("（我）")
                              : m_hostName + (m_hostIp.isEmpty() ? QString() : QStringLiteral(" · ") + m_hostIp);
  DrawTextWithFont(p, hostLine, Rect(hb.left + 12, hb.top + 22, hb.right - 12, hb.top + 44), qmconf::ThemeText(), m_fontBody,
                   kSingle);
  DrawTextWithFont(p, EngineStatusText(), Rect(hb.left + 12, hb.top + 42, hb.right - 12, hb.bottom - 2),
                   qmconf::ThemeMutedText(), m_fontTiny, kSingle);

  const Rect& pm = m_rc.members;
  FillSolidRect(p, pm, qmconf::ThemePanelBg());
  GdiFrameRect(p, pm, qmconf::ThemeBorder());
  // An empty list still means one participant, the user of this window; the status line counts the
  // same way.
  DrawTextWithFont(p, QStringLiteral("在线会议人 %1").arg(m_members.empty() ? 1 : static_cast<int>(m_members.size())),
                   Rect(pm.left + 12, pm.top + 6, pm.right - 12, pm.top + 26), qmconf::ThemeText(), m_fontSmall, kSingle);
  PaintMemberTiles(p);

  DrawTextWithFont(p, QStringLiteral("会议消息会同步弹到同网成员的桌面右下角"), m_rc.footNote, qmconf::ThemeMutedText(),
                   m_fontTiny, kWrap);
}

void CConfWnd::PaintHeader(QPainter& p) {
  const Rect& h = m_rc.header;
  FillSolidRect(p, h, qmconf::ThemePanelBg());
  FillSolidRect(p, Rect(0, h.bottom - 1, h.right, h.bottom), qmconf::ThemeBorder());
  const double sx = m_rc.scaleX, sy = m_rc.scaleY;
  // Header positions are given in design coordinates and scaled by the layout's factors, so they
  // follow the window size.
  FillSolidRect(p, ScaleDesignRect(Rect(24, 22, 36, 34), sx, sy), qmconf::ThemeAccent());
  DrawTextWithFont(p, m_isHost ? QStringLiteral("内部会议 · 我是发起人") : QStringLiteral("内部会议 · 参会中"),
                   ScaleDesignRect(Rect(46, 12, 380, 46), sx, sy), qmconf::ThemeText(), m_fontHeading, kSingle);
  DrawTextWithFont(p, QStringLiteral("会议号 ") + m_code, ScaleDesignRect(Rect(380, 12, 580, 46), sx, sy),
                   qmconf::ThemeAccent(), m_fontBody, kSingle);
  // The design rectangle has no width and supplies just the scaled left edge and height. The right
  // edge is then set 12 scaled units before the maximise button, so the text ends there at
  // whatever width.
  Rect right = ScaleDesignRect(Rect(580, 12, 580, 46), sx, sy);
  right.right = m_rc.maxButton.left - static_cast<int>(12 * sx);
  DrawTextWithFont(p, m_isHost ? QStringLiteral("同网成员会自动收到开会通知") : QStringLiteral("发起人 ") + m_hostName,
                   right, qmconf::ThemeMutedText(), m_fontSmall, kSingle | DT_RIGHT);
  PaintCaptionButton(p, m_rc.maxButton, 1, m_hoverButton == 1);
  PaintCaptionButton(p, m_rc.minButton, 2, m_hoverButton == 2);
  PaintCaptionButton(p, m_rc.closeButton, 3, m_hoverButton == 3);
}

// The numbers are those of CaptionButtonAt and m_hoverButton: 1 maximise or restore, 2 minimise, 3
// close. A change must be made in all these places.
void CConfWnd::PaintCaptionButton(QPainter& p, const Rect& rc, int number, bool hovered) {
  if (hovered) FillSolidRect(p, rc, number == 3 ? kCloseHover : qmconf::ThemeCardBg());
  COLORREF pen = !hovered ? qmconf::ThemeMutedText() : number == 3 ? qmconf::ThemeDanger() : qmconf::ThemeText();
  const int cx = (rc.left + rc.right) / 2, cy = (rc.top + rc.bottom) / 2;
  switch (number) {
    case 1:
      if (!m_maximized) {
        GdiPolyline(p, {{cx - 6, cy - 6}, {cx + 6, cy - 6}, {cx + 6, cy + 6}, {cx - 6, cy + 6}, {cx - 6, cy - 6}}, pen);
      } else {
        // While maximised, two offset corners suggest overlapping windows, the usual sign for
        // restoring.
        GdiPolyline(p, {{cx - 6, cy - 3}, {cx + 3, cy - 3}, {cx + 3, cy + 6}}, pen);
        GdiPolyline(p, {{cx - 3, cy - 6}, {cx + 6, cy - 6}, {cx + 6, cy + 3}}, pen);
      }
      break;
    case 2:
      PenLine(p, cx - 6, cy, cx + 6, cy, pen);
      break;
    case 3:
      PenLine(p, cx - 6, cy - 6, cx + 6, cy + 6, pen);
      PenLine(p, cx + 6, cy - 6, cx - 6, cy + 6, pen);
      break;
  }
}

// Works in two passes: the first measures the rows to get the scroll range, the second paints
// upwards from the newest row and stops at the top edge. Long chats thus cost measuring for each
// row but painting just for the visible ones.
void CConfWnd::PaintChatList(QPainter& p) {
  const Rect& A = m_rc.chat;
  const int L = A.left + 12, R = A.right - 20, T = A.top + 10, B = A.bottom - 10;
  const int W = R - L;
  const int M = W - 150;
  // The list is rebuilt as picture rows are painted, so it holds pictures on screen and nothing
  // scrolled out of view.
  m_pictureHits.clear();
  // The range is zeroed so that the scroll bar has no thumb and ignores clicks.
  if (m_chatRows.empty()) {
    m_scrollMax = 0;
    m_scrollContent = 0;
    m_scrollPage = B - T;
    DrawTextWithFont(p, QStringLiteral("还没有消息。\n\n下面可以发文字、图片、表情、文件和截图，会里的人都能收到。"),
                     Rect(A.left + 18, A.top + 16, A.right - 40, A.top + 100), qmconf::ThemeMutedText(), m_fontBody, kWrap);
    return;
  }
  p.save();
  p.setClipRect(A.ToQRect());
  std::vector<int> heights(m_chatRows.size());
  int content = 0;
  for (size_t i = 0; i < m_chatRows.size(); ++i) {
    const ConfChatRow& row = m_chatRows[i];
    int h = 0;
    if (row.kind == kChatPicture && !row.picture.isNull()) {
      int dw, dh;
      PictureSize(row, dw, dh);
      // The heights must agree with what PaintChatRow draws, or rows overlap. A picture box ends
      // at dh + 28, which leaves 10 pixels of gap; a file card ends at 82 of 94.
      h = dh + 38;
    } else if (row.kind == kChatFile) {
      h = 94;
    } else if (row.kind == kChatNotice) {
      h = 26;
    } else {
      // Text rows and undecodable pictures come here. The bubble ends 38 pixels plus the text
      // height below the row's top, so 40 leaves a gap of 2.
      h = WrappedSize(row.text, m_fontBody, M - 24).height() + 40;
    }
    heights[i] = h;
    content += h;
  }
  m_scrollContent = content;
  m_scrollPage = B - T;
  // With 900 pixels of content and a page of 400 the range is 500. The clamp below pulls an old
  // offset of 580 back to 500, for example after rows were dropped or the window grew.
  m_scrollMax = std::max(0, content - m_scrollPage);
  m_scrollOffset = std::clamp(m_scrollOffset, 0, m_scrollMax);
  // y is the lower edge of the row about to be placed. At offset 0 the newest row ends at B; an
  // offset of 80 pushes it 80 pixels below, which brings older rows into view. A chat shorter than
  // the page therefore sits at the bottom.
  int y = B + m_scrollOffset;
  for (size_t i = m_chatRows.size(); i-- > 0;) {
    const int h = heights[i];
    const int top = y - h;
    // The row lies wholly below the view; it is skipped but still moves y up.
    if (top >= B) {
      y = top;
      continue;
    }
    // The next row would end above the view, and so would the older ones after it.
    if (y <= T) break;
    int dw = 0, dh = 0;
    if (m_chatRows[i].kind == kChatPicture) PictureSize(m_chatRows[i], dw, dh);
    PaintChatRow(p, m_chatRows[i], top, L, R, M, dw, dh);
    y = top;
  }
  p.restore();
}

// Paints one row whose top is G, between L and R, with M as the widest bubble. Notices, pictures
// and files return early; the last part draws text and, as text, pictures that could not be
// decoded.
void CConfWnd::PaintChatRow(QPainter& p, const ConfChatRow& row, int G, int L, int R, int M, int dw, int dh) {
  if (row.kind == kChatNotice) {
    DrawTextWithFont(p, row.text, Rect(L, G, R, G + 24), qmconf::ThemeMutedText(), m_fontSmall, kSingle | DT_CENTER);
    return;
  }
  if (row.mine) {
    // On own rows the name has the last 296 pixels and the time ends 4 pixels before it; on
    // others' rows the name comes first and the time follows.
    DrawTextWithFont(p, row.time, Rect(L, G, R - 300, G + 18), qmconf::ThemeMutedText(), m_fontTiny, kSingle | DT_RIGHT);
    DrawTextWithFont(p, row.sender, Rect(R - 296, G, R, G + 18), qmconf::ThemeAccent(), m_fontSmall,
                     kSingle | DT_RIGHT | DT_END_ELLIPSIS);
  } else {
    DrawTextWithFont(p, row.sender, Rect(L, G, L + 200, G + 18), qmconf::ThemeText(), m_fontSmall, kSingle);
    DrawTextWithFont(p, row.time, Rect(L + 200, G, L + 280, G + 18), qmconf::ThemeMutedText(), m_fontTiny, kSingle);
  }
  if (row.kind == kChatPicture && !row.picture.isNull()) {
    // Own pictures stand at the right edge. The box is 8 pixels larger than the picture in both
    // directions, which leaves a margin of 4 all round.
    const int x = row.mine ? R - dw - 8 : L;
    Rect box(x, G + 20, x + dw + 8, G + dh + 28);
    FillSolidRect(p, box, qmconf::ThemeCardBg());
    GdiFrameRect(p, box, row.mine ? qmconf::ThemeAccentDeep() : qmconf::ThemeBorder());
    StretchHalftone(p, row.picture, QRect(box.left + 4, box.top + 4, dw, dh));
    // The hit holds the sender's width and height for the viewer, not the reduced size drawn here.
    // QImage shares its pixels, so recording it copies no picture.
    m_pictureHits.push_back(ChatPictureHit{box, row.picture, row.pictureWidth, row.pictureHeight, row.path});
    return;
  }
  if (row.kind == kChatFile) {
    Rect card(L, G + 20, L + 320, G + 82);
    FillSolidRect(p, card, qmconf::ThemeCardBg());
    GdiFrameRect(p, card, row.mine ? qmconf::ThemeAccentDeep() : qmconf::ThemeBorder());
    Rect icon(card.left + 10, card.top + 11, card.left + 50, card.top + 51);
    FillSolidRect(p, icon, qmconf::ThemeAccentDeep());
    DrawTextWithFont(p, QStringLiteral("文件"), icon, qmconf::ThemeText(), m_fontTiny, kSingle | DT_CENTER);
    DrawTextWithFont(p, row.text, Rect(card.left + 60, card.top + 8, card.right - 10, card.top + 32), qmconf::ThemeText(),
                     m_fontBody, kSingle | DT_END_ELLIPSIS);
    Rect state(card.left + 60, card.top + 32, card.right - 10, card.top + 54);
    if (row.done) {
      DrawTextWithFont(p, ConfFormatByteSize(row.fileSize) + QStringLiteral(" · 已保存"), state, qmconf::ThemeMutedText(),
                       m_fontTiny, kSingle | DT_END_ELLIPSIS);
    } else {
      DrawTextWithFont(p, QStringLiteral("%1 · 接收中 %2%").arg(ConfFormatByteSize(row.fileSize)).arg(row.percent),
                       state, qmconf::ThemeWarning(), m_fontTiny, kSingle | DT_END_ELLIPSIS);
    }
    return;
  }
  // Text, and a picture that could not be decoded.
  QSize measured = WrappedSize(row.text, m_fontBody, M - 24);
  // The bubble fits its text plus 12 pixels on either side, within 60 and M: a text 200 wide gives
  // 224, one 10 wide gives 60. The text is wrapped at M - 24 just as in PaintChatList, so the
  // measured heights agree.
  const int bw = std::max(60, std::min(M, measured.width() + 24));
  Rect bubble(L, G + 20, L + bw, G + 38 + measured.height());
  COLORREF fill = row.mine ? qmconf::ThemeAccentTint() : qmconf::ConfBubbleBg();
  GdiRoundRect(p, bubble, 16, 16, fill, fill);
  DrawTextWithFont(p, row.text, Rect(bubble.left + 12, bubble.top + 9, bubble.right - 12, bubble.bottom - 9),
                   qmconf::ThemeText(), m_fontBody, kWrap);
}

// Places the thumb for the current scroll state. With a track of 204 pixels, a page of 400 and
// content of 1000, length is 200, thumb 80 and free 120. The range is then 600, and an offset of
// 150 gives a position of 450 x 120 / 600 = 90.
bool CConfWnd::ThumbGeometry(int& length, int& thumb, int& free, int& thumbTop) const {
  const Rect& track = m_rc.scrollBar;
  length = track.Height() - 4;
  thumb = std::min(length, static_cast<int>(static_cast<int64_t>(length) * m_scrollPage / std::max(m_scrollContent, 1)));
  // Keeps the thumb large enough to grab in a long chat. On a very short track this can make free
  // negative, and the position then stays 0.
  if (thumb < 27) thumb = 26;
  free = length - thumb;
  int pos = 0;
  if (free > 0) {
    // The offset runs from the bottom and the thumb from the top, hence the subtraction: offset 0
    // puts the thumb at the lower end.
    pos = static_cast<int>(static_cast<int64_t>(m_scrollMax - m_scrollOffset) * free / std::max(m_scrollMax, 1));
    pos = std::clamp(pos, 0, free);
  }
  thumbTop = track.top + 2 + pos;
  return true;
}

void CConfWnd::PaintStatusLine(QPainter& p) {
  const Rect& S = m_rc.status;
  if (S.IsEmpty()) return;
  FillSolidRect(p, S, qmconf::ThemeCardBg());
  GdiFrameRect(p, S, qmconf::ThemeBorder());
  // A member counts as connected only if its engine runs and the link to the host stands; for the
  // host, running is enough.
  const bool up = m_isHost ? m_host.m_running.load() : (m_client.m_running.load() && m_client.m_linked.load());
  const int cy = (S.top + S.bottom) / 2;
  COLORREF dot = up ? qmconf::ThemeSuccess() : qmconf::ThemeDanger();
  GdiEllipse(p, Rect(S.left + 10, cy - 4, S.left + 18, cy + 4), dot, dot);
  QString link;
  if (m_isHost) {
    link = up ? QStringLiteral("会议已发起") : QStringLiteral("发起端未运行");
  } else if (up) {
    link = QStringLiteral("已连接发起人");
  } else {
    // While disconnected, a member sees the engine's own explanation, with a general text in case
    // that is empty.
    link = EngineStatusText();
    if (link.isEmpty()) link = QStringLiteral("连接中断");
  }
  DrawTextWithFont(p, link, Rect(S.left + 24, S.top, S.left + 200, S.bottom), up ? qmconf::ThemeText() : qmconf::ThemeWarning(),
                   m_fontSmall, kSingle | DT_END_ELLIPSIS);
  DrawTextWithFont(p,
                   QStringLiteral("会议号 %1　·　在线 %2 人")
                       .arg(m_code)
                       .arg(m_members.empty() ? 1 : static_cast<int>(m_members.size())),
                   Rect(S.left + 204, S.top, S.right - 240, S.bottom), qmconf::ThemeMutedText(), m_fontTiny,
                   kSingle | DT_END_ELLIPSIS);
  if (!m_isHost) {
    DrawTextWithFont(p, up ? QStringLiteral("断线会自动重连") : QStringLiteral("正在重连…"),
                     Rect(S.right - 236, S.top, S.right - 10, S.bottom), up ? qmconf::ThemeMutedText() : qmconf::ThemeWarning(),
                     m_fontTiny, kSingle | DT_RIGHT);
  }
}

void CConfWnd::PaintCamera(QPainter& p) {
  const Rect& C = m_rc.camera;
  if (!m_cameraBitmap.isNull() && m_cameraWidth > 0 && m_cameraHeight > 0) {
    // The smaller ratio fits the whole frame with its proportions. In an area of 328 x 128 a 640 x
    // 480 frame gets min(120 / 480, 320 / 640) = 0.25, so 160 x 120, centred. Small frames are
    // enlarged by the same rule.
    double scale = std::min(static_cast<double>(C.Height() - 8) / m_cameraHeight,
                            static_cast<double>(C.Width() - 8) / m_cameraWidth);
    int w = static_cast<int>(m_cameraWidth * scale), h = static_cast<int>(m_cameraHeight * scale);
    int x = C.left + (C.Width() - w) / 2, y = C.top + (C.Height() - h) / 2;
    StretchHalftone(p, m_cameraBitmap, QRect(x, y, w, h));
    return;
  }
  PaintCameraOff(p);
}

// Draws a crossed-out camera around the centre with a text below it. The engine's status has
// priority; the sentence about a closed camera appears when that is empty.
void CConfWnd::PaintCameraOff(QPainter& p) {
  const Rect& C = m_rc.camera;
  const int cx = (C.left + C.right) / 2, cy = (C.top + C.bottom) / 2;
  const COLORREF c = qmconf::ThemeMutedText();
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(ToQColor(c), 2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(cx - 29, cy - 31, 52, 30), 4, 4);
  const QPointF tri[] = {{cx + 25.0, cy - 24.0}, {cx + 40.0, cy - 31.0}, {cx + 40.0, cy - 1.0}};
  p.drawPolygon(tri, 3);
  p.drawLine(QPointF(cx - 33, cy + 3), QPointF(cx + 43, cy - 35));
  p.restore();
  QString status = EngineStatusText();
  if (status.isEmpty()) status = QStringLiteral("摄像头已关闭");
  DrawTextWithFont(p, status, Rect(C.left + 12, cy + 13, C.right - 12, C.bottom - 6), qmconf::ThemeMutedText(), m_fontSmall,
                   DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
}

void CConfWnd::PaintVoicePanel(QPainter& p) {
  const Rect& V = m_rc.voice;
  const bool available = m_isHost ? m_host.m_micAvailable.load() : m_client.m_micAvailable.load();
  // The values are atomics that change while the window paints; reading each once keeps the bar's
  // length and its colour consistent.
  const int level = m_isHost ? m_host.m_micLevel.load() : m_client.m_micLevel.load();
  const int speaking = m_isHost ? m_host.m_speakingCount.load() : m_client.m_speakingCount.load();
  if (available) {
    DrawTextWithFont(p, m_micOn ? QStringLiteral("麦克风") : QStringLiteral("已静音"),
                     Rect(V.left, V.top, V.left + 60, V.bottom), m_micOn ? qmconf::ThemeMutedText() : qmconf::ThemeWarning(),
                     m_fontTiny, kSingle);
    Rect track(V.left + 62, V.top + 7, V.right - 96, V.bottom - 7);
    FillSolidRect(p, track, qmconf::ThemeBorder());
    if (m_micOn && level > 0) {
      // The level is a percentage capped at 100: 40 on a track of 200 pixels fills 80. Above 75
      // the bar takes the danger colour.
      int w = track.Width() * std::min(level, 100) / 100;
      FillSolidRect(p, Rect(track.left, track.top, track.left + w, track.bottom),
                    level <= 75 ? qmconf::ThemeSuccess() : qmconf::ThemeDanger());
    }
    if (speaking > 0)
      DrawTextWithFont(p, QStringLiteral("对方在说话"), Rect(V.right - 92, V.top, V.right, V.bottom), qmconf::ThemeSuccess(),
                       m_fontTiny, kSingle | DT_RIGHT);
  } else {
    DrawTextWithFont(p, QStringLiteral("语音"), Rect(V.left, V.top, V.left + 60, V.bottom), qmconf::ThemeMutedText(),
                     m_fontTiny, kSingle);
    DrawTextWithFont(p, QStringLiteral("本机无麦克风，只能听"), Rect(V.left + 62, V.top, V.right - 62, V.bottom),
                     qmconf::ThemeWarning(), m_fontTiny, kSingle);
    if (speaking > 0)
      DrawTextWithFont(p, QStringLiteral("对方在说话"), Rect(V.right - 58, V.top, V.right, V.bottom), qmconf::ThemeSuccess(),
                       m_fontTiny, kSingle | DT_RIGHT);
  }
}

// Lists the members in rows of 30 pixels from the top of the box until the next row would come
// closer than 6 pixels to its lower edge; those beyond are counted in the heading but not drawn.
void CConfWnd::PaintMemberTiles(QPainter& p) {
  const Rect& P = m_rc.members;
  // Scales with the screen: 40 at 96 dpi, 60 at 144. The image is then fitted into a tile of 22 x
  // 22.
  const int avatarSize = 40 * ScreenDpi() / 96;
  auto avatar = [&](const QString& address, bool mobile, int rowTop) {
    QString path = m_mainFrame && !address.isEmpty() ? m_mainFrame->FindAvatarFile(address) : QString();
    QImage img = MakeRoundAvatar(mobile, path, avatarSize);
    AlphaBlitBitmap(p, img, Rect(P.left + 12, rowTop + 4, P.left + 34, rowTop + 26));
  };
  int top = P.top + 30;
  // Before the engine reports a list, the user's own entry is shown alone, which matches the count
  // of 1 in the heading.
  if (m_members.empty()) {
    if (top + 30 > P.bottom - 6) return;
    avatar(m_mainFrame ? m_mainFrame->NodeAddress() : QString(), false, top);
    DrawTextWithFont(p, m_ownName + QStringLiteral("（我）"), Rect(P.left + 42, top, P.right - 12, top + 30),
                     qmconf::ThemeText(), m_fontBody, kSingle);
    return;
  }
  for (const qmconf::ConfMemberInfo& m : m_members) {
    if (top + 30 > P.bottom - 6) break;
    const QString ip = QString::fromStdString(m.ip);
    QString address, platform;
    // Id 0 is the host. On the host's console that is this node itself, so its address comes from
    // the main window without a lookup by IP.
    if (m.id == 0 && m_isHost) {
      address = m_mainFrame ? m_mainFrame->NodeAddress() : QString();
      platform = QStringLiteral("linux");
    } else if (m.id == 0 && !m_isHost) {
      // The host's entry carries no IP on a member: its address is the one the start notice named.
      if (m_mainFrame) {
        address = m_mainFrame->AddressForIp(m_hostIp);
        platform = m_mainFrame->PlatformForIp(m_hostIp);
      }
    } else if (m_mainFrame) {
      address = m_mainFrame->AddressForIp(ip);
      platform = m_mainFrame->PlatformForIp(ip);
    }
    avatar(address, Mobile(platform), top);
    // A small dot overlaps the lower right of the avatar; its colour tells the host from the other
    // members.
    FillSolidRect(p, Rect(P.left + 30, top + 19, P.left + 36, top + 25), m.isHost ? qmconf::ThemeAccent() : qmconf::ThemeSuccess());
    QString name = QString::fromStdString(m.name);
    // The mark for oneself is tested first, so an entry gets one suffix at most.
    if (m.id == m_ownMemberId)
      name += QStringLiteral("（我）");
    else if (m.isHost)
      name += QStringLiteral("（发起人）");
    DrawTextWithFont(p, name, Rect(P.left + 42, top, P.right - 78, top + 30), qmconf::ThemeText(), m_fontBody,
                     kSingle | DT_END_ELLIPSIS);
    if (!ip.isEmpty())
      DrawTextWithFont(p, ip, Rect(P.right - 80, top, P.right - 12, top + 30), qmconf::ThemeMutedText(), m_fontTiny,
                       kSingle | DT_RIGHT);
    top += 30;
  }
}

// Returns 0 when the point is on none of the three buttons; the other numbers are shared with
// PaintCaptionButton.
int CConfWnd::CaptionButtonAt(int x, int y) const {
  if (m_rc.maxButton.Contains(x, y)) return 1;
  if (m_rc.minButton.Contains(x, y)) return 2;
  if (m_rc.closeButton.Contains(x, y)) return 3;
  return 0;
}

// update() just schedules the painting, so several requests in a row end in a single repaint.
void CConfWnd::RepaintChat() { update(m_rc.chat.ToQRect()); }

void CConfWnd::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  const int x = e->position().toPoint().x(), y = e->position().toPoint().y();
  // The caption buttons are tested before the header, since a press there would otherwise start
  // moving the window.
  switch (CaptionButtonAt(x, y)) {
    case 1:
      ToggleMaximize();
      update();
      return;
    case 2:
      showMinimized();
      return;
    case 3:
      OnClose();
      return;
  }
  int length, thumb, free, thumbTop;
  if (m_rc.scrollBar.Contains(x, y) && m_scrollMax > 0) {
    // The check of m_scrollMax above ensures there is something to scroll; the geometry is the
    // same one the painting used.
    ThumbGeometry(length, thumb, free, thumbTop);
    if (y >= thumbTop && y < thumbTop + thumb) {
      // Remembers where the thumb was gripped, so it does not jump under the pointer when the drag
      // starts.
      m_scrollGrab = y - thumbTop;
    } else {
      // A press beside the thumb centres it on the pointer and goes on as a drag.
      m_scrollGrab = thumb / 2;
      if (free > 0) {
        int q = std::clamp(y - m_scrollGrab - m_rc.scrollBar.top - 2, 0, free);
        // Inverse of ThumbGeometry. With thumb 80, free 120 and a range of 600, a press 110 pixels
        // below the track's top gives q = 110 - 40 - 2 = 68 and an offset of (120 - 68) x 600 /
        // 120 = 260.
        m_scrollOffset = static_cast<int>(static_cast<int64_t>(free - q) * m_scrollMax / free);
      }
    }
    m_scrollDragging = true;
    // With the mouse grabbed, moves and the release still arrive when the pointer leaves the
    // window.
    grabMouse();
    RepaintChat();
    return;
  }
  if (m_rc.chat.Contains(x, y)) {
    for (const ChatPictureHit& hit : m_pictureHits) {
      if (!hit.rect.Contains(x, y)) continue;
      // The viewer is made on the first click and reused for later pictures. It has no parent, so
      // it is a window of its own.
      if (!m_viewer) m_viewer = new CImageViewer();
      OpenImageViewer(m_viewer, hit.picture, hit.width, hit.height, hit.caption);
      return;
    }
  } else if (m_rc.camera.Contains(x, y)) {
    if (m_edit) m_edit->setFocus();
  } else if (m_rc.header.Contains(x, y) && !m_maximized && windowHandle()) {
    // The drawn header is the caption: dragging it moves the window.
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(e);
}

// Qt reports the second press of a quick pair as a double click; treating it as a press keeps
// rapid clicks on the scroll track or the buttons from getting lost.
void CConfWnd::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void CConfWnd::mouseReleaseEvent(QMouseEvent* e) {
  if (m_scrollDragging) {
    m_scrollDragging = false;
    // The grab may already have passed to another widget, so it is given back only if this window
    // still holds it.
    if (QWidget::mouseGrabber() == this) releaseMouse();
  }
  QWidget::mouseReleaseEvent(e);
}

void CConfWnd::mouseMoveEvent(QMouseEvent* e) {
  const int x = e->position().toPoint().x(), y = e->position().toPoint().y();
  if (m_scrollDragging) {
    int length, thumb, free, thumbTop;
    ThumbGeometry(length, thumb, free, thumbTop);
    if (free > 0) {
      // The same mapping as in mousePressEvent, with the grip point from the press. The clamp
      // holds the thumb on the track when the pointer goes beyond its ends.
      int q = std::clamp(y - m_scrollGrab - m_rc.scrollBar.top - 2, 0, free);
      m_scrollOffset = static_cast<int>(static_cast<int64_t>(free - q) * m_scrollMax / free);
      RepaintChat();
    }
    // While dragging, the caption buttons do not light up under the pointer.
    return;
  }
  int hover = CaptionButtonAt(x, y);
  // Repaints only when the button under the pointer changes, and then just the strip of the header
  // from the maximise button to the right edge.
  if (hover != m_hoverButton) {
    m_hoverButton = hover;
    update(QRect(m_rc.maxButton.left - 4, 0, m_rc.header.right - (m_rc.maxButton.left - 4), m_rc.header.bottom));
  }
  QWidget::mouseMoveEvent(e);
}

// No move event follows once the pointer is outside, so the highlight has to be removed here.
void CConfWnd::leaveEvent(QEvent* e) {
  if (m_hoverButton != 0) {
    m_hoverButton = 0;
    update(m_rc.header.ToQRect());
  }
  QWidget::leaveEvent(e);
}

void CConfWnd::wheelEvent(QWheelEvent* e) {
  const QPoint pt = e->position().toPoint();
  if (!m_rc.chat.Contains(pt.x(), pt.y())) {
    // Outside the chat the event is left unaccepted, so Qt can offer it to a parent.
    e->ignore();
    return;
  }
  // Turning the wheel up raises the offset and shows older rows, 80 pixels per event. The clamp
  // uses the range of the last painting, so from an offset of 30 one step down ends at 0.
  m_scrollOffset += e->angleDelta().y() > 0 ? 80 : -80;
  m_scrollOffset = std::clamp(m_scrollOffset, 0, m_scrollMax);
  RepaintChat();
  e->accept();
}

// Maximising is done by geometry and m_maximized, not by Qt's window state, so code that needs the
// state must ask the flag. Restoring goes to the design size, centred on the main window's screen,
// and not to the previous position.
void CConfWnd::ToggleMaximize() {
  if (m_maximized) {
    QScreen* screen = nullptr;
    if (m_mainFrame && !m_mainFrame->MainGeometry().isEmpty())
      screen = QGuiApplication::screenAt(m_mainFrame->MainGeometry().center());
    // screenAt finds nothing if the main window's centre lies outside the screens; the primary one
    // then serves. Without a screen, the work area equals the design size and the window goes to
    // 0, 0.
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect work = screen ? screen->availableGeometry() : QRect(0, 0, kConfDesignWidth, kConfDesignHeight);
    setGeometry(work.left() + (work.width() - kConfDesignWidth) / 2,
                work.top() + (work.height() - kConfDesignHeight) / 2, kConfDesignWidth, kConfDesignHeight);
    m_maximized = false;
  } else {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) setGeometry(screen->availableGeometry());
    m_maximized = true;
  }
  // The caption glyph depends on m_maximized, so it has to be drawn again even if the size did not
  // change.
  update();
}
