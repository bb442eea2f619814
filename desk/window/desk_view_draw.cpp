// The viewer's drawing and input facet: toolbar layout, picture rectangle, painting, pointer and key forwarding.
#include <QImage>
#include <QPainter>
#include <QPen>
#include <cmath>

#include "ui/colorref.h"
#include "ui/drawing.h"
#include "desk/desk_image.h"
#include "desk/window/desk_view.h"
#include "platform/clock.h"

namespace {

// Takes a colour written as 0xRRGGBB and hands its channels to RGB one by one, so the palette
// below doesn't depend on how COLORREF orders its bytes: 0x22D3EE becomes RGB(0x22, 0xD3, 0xEE).
constexpr COLORREF Hex(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

constexpr COLORREF kBack = Hex(0x080A0E);
constexpr COLORREF kBar = Hex(0x161B23);
constexpr COLORREF kLine = Hex(0x232A35);
constexpr COLORREF kButtonOn = Hex(0x1B212B);
constexpr COLORREF kAccent = Hex(0x22D3EE);
constexpr COLORREF kText = Hex(0xE5E7EB);
constexpr COLORREF kMuted = Hex(0x8B949E);
constexpr COLORREF kDanger = Hex(0xF87171);
constexpr COLORREF kAmber = Hex(0xFBBF24);
constexpr COLORREF kWhite = Hex(0xFFFFFF);

// Dividing nanoseconds by 1,000,000 drops the fraction. Paint subtracts connectTickMs_ from this
// value, so that field has to come from the same monotonic clock.
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

// Fill comes before border here, but GdiRoundRect is given the border first; keep the two orders
// apart when changing a call.
void Button(QPainter& p, const Rect& r, COLORREF fill, COLORREF border) {
  GdiRoundRect(p, r, 6, 6, border, fill);
}

}  // namespace

// Places the buttons from the right edge with 6-pixel gaps, so only the title gives way in a
// narrow window. At w = 800 the first quality button spans 508 to 552 and the close button 728 to
// 790. Painting and hit testing both read these rectangles, so they agree after each layout. A
// width of 0 or less keeps the previous layout.
void CDeskView::LayoutToolbar(int w) {
  if (w <= 0) return;
  const int top = (toolbarHeight_ - 20) / 2, bottom = top + 20;
  qualityRects_[0] = Rect(w - 292, top, w - 248, bottom);
  qualityRects_[1] = Rect(w - 242, top, w - 198, bottom);
  qualityRects_[2] = Rect(w - 192, top, w - 148, bottom);
  controlRect_ = Rect(w - 142, top, w - 78, bottom);
  closeRect_ = Rect(w - 72, top, w - 10, bottom);
}

// Without a usable frame the whole area between the bars is returned. Otherwise the smaller of the
// two ratios keeps the picture's proportions: a 1920×1080 frame in a 960×600 area gets scale 0.5,
// becomes 960×540 and starts 30 pixels below the toolbar. Fractions uses the same rectangle, so
// pointer positions match what is drawn.
Rect CDeskView::ImageRect() const {
  const int cw = width(), ch = height();
  const int areaTop = toolbarHeight_;
  const int areaBottom = ch - (connected_ ? statusHeight_ : 0);
  const int areaHeight = areaBottom - areaTop;
  Rect area(0, areaTop, cw, areaBottom);
  if (!hasPicture_ || frame_.width <= 0 || frame_.height <= 0) return area;
  double scale = std::min(static_cast<double>(areaHeight) / frame_.height, static_cast<double>(cw) / frame_.width);
  int dw = static_cast<int>(std::trunc(frame_.width * scale));
  int dh = static_cast<int>(std::trunc(frame_.height * scale));
  int left = (cw - dw) / 2;
  int top = toolbarHeight_ + (areaHeight - dh) / 2;
  return Rect(left, top, left + dw, top + dh);
}

// The client rectangle must start at 0,0 and match the widget's size, because ImageRect measures
// the widget and not this argument.
void CDeskView::Paint(QPainter& p, const Rect& client) {
  // Covers a first paint that comes before any layout; later width changes reach the buttons
  // through OnSize.
  if (qualityRects_[0].IsEmpty()) LayoutToolbar(client.Width());
  const int cw = client.Width(), ch = client.Height();
  FillSolidRect(p, client, kBack);
  FillSolidRect(p, Rect(0, 0, cw, toolbarHeight_), kBar);
  FillSolidRect(p, Rect(0, toolbarHeight_ - 1, cw, toolbarHeight_), kLine);

  QString title = QStringLiteral("桌面控制");
  if (!peerName_.isEmpty()) title += QStringLiteral(" · ") + peerName_;
  // The title's box ends 12 pixels before the first quality button, so a long peer name is cut
  // with an ellipsis instead of running under the buttons.
  DrawTextWithFont(p, title, Rect(12, 0, qualityRects_[0].left - 12, toolbarHeight_), kText, DeskTitleFont(),
                   DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);

  for (int i = 0; i < 3; ++i) {
    const bool chosen = quality_ == i, hover = hoverIndex_ == i;
    // The chosen and the hovered button share fill and border; only the text colour below tells
    // them apart.
    Button(p, qualityRects_[i], chosen || hover ? kButtonOn : kBar, chosen || hover ? kAccent : kLine);
    DrawTextWithFont(p, QString::fromUtf8(qm::DeskQualityName(i)), qualityRects_[i],
                     chosen ? kAccent : (hover ? kText : kMuted), DeskTextFont(), DT_CENTERED | DT_NOPREFIX);
  }

  Button(p, controlRect_, controlMode_ ? kButtonOn : kBar, controlMode_ || hoverIndex_ == 3 ? kAccent : kLine);
  DrawTextWithFont(p, controlMode_ ? QStringLiteral("控制中") : QStringLiteral("仅查看"), controlRect_,
                   controlMode_ ? kAccent : kMuted, DeskTextFont(), DT_CENTERED | DT_NOPREFIX);

  const Rect& c = closeRect_;
  Button(p, c, closeHover_ ? kDanger : kButtonOn, closeHover_ ? kDanger : kLine);
  {
    // The cross takes the left 26 pixels of the button and the label the rest. Save and restore
    // keep the pen and the disabled antialiasing from reaching later drawing.
    const int mid = (c.top + c.bottom) / 2;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(ToQColor(closeHover_ ? kWhite : kMuted), 2));
    p.drawLine(c.left + 11, mid - 4, c.left + 20, mid + 5);
    p.drawLine(c.left + 19, mid - 4, c.left + 10, mid + 5);
    p.restore();
    DrawTextWithFont(p, QStringLiteral("关闭"), Rect(c.left + 26, c.top, c.right - 4, c.bottom),
                     closeHover_ ? kWhite : kText, DeskTextFont(), DT_CENTERED | DT_NOPREFIX);
  }

  // Must follow the same rule as ImageRect: the status bar takes space only while connected.
  const int areaBottom = ch - (connected_ ? statusHeight_ : 0);
  // QImage wraps the pixel buffer without copying it, so frame_.pixels must stay unchanged until
  // drawImage returns. Rows are taken as tightly packed, 4 bytes per pixel.
  if (hasPicture_ && !frame_.pixels.empty() && frame_.width > 0 && frame_.height > 0) {
    // The picture's own size indexes its pixels, whatever a header claimed.
    QImage picture(reinterpret_cast<const uchar*>(frame_.pixels.data()), frame_.width, frame_.height,
                   frame_.width * 4, QImage::Format_RGB32);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(ImageRect().ToQRect(), picture);
    p.restore();
  } else {
    QString notice;
    COLORREF colour = kMuted;
    // The order decides which notice wins: an attempt in progress comes before "not connected",
    // and a missing desktop is reported only on a live connection.
    if (connecting_) {
      notice = status_ + QStringLiteral("\n按 Esc 或点「关闭」可取消");
    } else if (!connected_) {
      notice = QStringLiteral("未连接");
    } else if (noDesktop_) {
      notice = QStringLiteral(
          "被控端当前没有可用的桌面\n（屏幕已关闭、已锁屏、或会话已断开/未登录）\n唤醒屏幕或登录后画面会自动恢复");
      colour = kAmber;
    } else {
      notice = QStringLiteral("等待对端画面…");
    }
    Rect area(0, toolbarHeight_, cw, areaBottom);
    // The wrapped text is measured first because its height depends on the width. A 60-pixel text
    // in a 400-pixel area starts 170 pixels down; one taller than the area starts at its top.
    Rect need = CalcTextRect(notice, area, DeskTitleFont(), DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    int top = area.top + std::max(0, (area.Height() - need.Height()) / 2);
    DrawTextWithFont(p, notice, Rect(area.left, top, area.right, area.bottom), colour, DeskTitleFont(),
                     DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  }

  if (connected_) {
    FillSolidRect(p, Rect(0, ch - statusHeight_, cw, ch), kBar);
    FillSolidRect(p, Rect(0, ch - statusHeight_, cw, ch - statusHeight_ + 1), kLine);
    // Whole seconds only: 1999 ms shows as 1.
    const unsigned long long seconds = (NowMs() - connectTickMs_) / 1000;
    const QString preset = QString::fromUtf8(qm::DeskQualityName(quality_));
    QString text = hasPicture_ ? QStringLiteral("已连接 %1 秒 · %2×%3 · %4")
                                     .arg(seconds)
                                     .arg(frame_.width)
                                     .arg(frame_.height)
                                     .arg(preset)
                               : QStringLiteral("已连接 %1 秒 · %2").arg(seconds).arg(status_);
    DrawTextWithFont(p, text, Rect(12, ch - statusHeight_, cw - 12, ch), kMuted, DeskTextFont(),
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  }
}

void CDeskView::paintEvent(QPaintEvent*) { OnPaint(); }

void CDeskView::OnPaint() {
  QPainter painter(this);
  Paint(painter, Rect(0, 0, width(), height()));
}

// Returns 0 to 2 for the quality buttons, 3 for control, 4 for close and -1 elsewhere. Paint
// compares hoverIndex_ with these numbers, so both must change together.
int CDeskView::HitTest(int x, int y) const {
  if (closeRect_.Contains(x, y)) return 4;
  if (controlRect_.Contains(x, y)) return 3;
  for (int i = 0; i < 3; ++i) {
    if (qualityRects_[i].Contains(x, y)) return i;
  }
  return -1;
}

// Maps a widget position to a share of the picture: with left = 100 and width 800, x = 300 gives
// 0.25. Points in the margins fall below 0 or above 1, since nothing is clamped here. An empty
// rectangle gives 0 instead of dividing by zero.
bool CDeskView::Fractions(int x, int y, double& fx, double& fy) const {
  Rect r = ImageRect();
  fx = r.Width() > 0 ? static_cast<double>(x - r.left) / r.Width() : 0.0;
  fy = r.Height() > 0 ? static_cast<double>(y - r.top) / r.Height() : 0.0;
  return true;
}

void CDeskView::UpdateCursor() {
  setCursor(hoverIndex_ >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void CDeskView::OnMouseMove(int x, int y, bool leftHeld) {
  int hover = HitTest(x, y);
  bool closeHover = hover == 4;
  // Repaints only when the hovered button changes, and then only the toolbar strip, so plain
  // movement over the picture causes no redraw here.
  if (hover != hoverIndex_ || closeHover != closeHover_) {
    hoverIndex_ = hover;
    closeHover_ = closeHover;
    UpdateCursor();
    update(0, 0, width(), toolbarHeight_);
  }
  if (controlMode_ && connected_ && hasPicture_ && y >= toolbarHeight_) {
    double fx, fy;
    Fractions(x, y, fx, fy);
    SendMouseMove(fx, fy);
    if (leftHeld) SendMouseButton(1, true);
  }
}

void CDeskView::OnLButtonDown(int x, int y) {
  if (closeRect_.Contains(x, y)) {
    Disconnect(QString::fromUtf8(kDeskTextClosedByUser));
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (qualityRects_[i].Contains(x, y)) {
      // Clicking the current preset sends nothing.
      if (i != quality_) {
        quality_ = i;
        SendQuality(quality_);
        update();
      }
      return;
    }
  }
  if (controlRect_.Contains(x, y)) {
    const bool wasOn = controlMode_;
    controlMode_ = !controlMode_;
    // No button may stay pressed on the member's side once control ends.
    if (wasOn && connected_) SendMouseButton(1, false);
    update();
    return;
  }
  // Focus is taken even in view-only mode, so that Esc reaches this widget. Under control the
  // position goes out before the press, so the click lands where the pointer is.
  if (y >= toolbarHeight_) {
    setFocus(Qt::MouseFocusReason);
    if (controlMode_ && connected_) {
      double fx, fy;
      Fractions(x, y, fx, fy);
      SendMouseMove(fx, fy);
      SendMouseButton(1, true);
    }
  }
}

// Doesn't ask for control mode or a position over the picture: a button pressed there must still
// be released when the pointer has moved onto the toolbar.
void CDeskView::OnLButtonUp() {
  if (connected_) SendMouseButton(1, false);
}

void CDeskView::OnRButtonUp() {
  if (connected_) SendMouseButton(2, false);
}

void CDeskView::OnRButtonDown(int x, int y) {
  if (controlMode_ && connected_ && y >= toolbarHeight_) {
    setFocus(Qt::MouseFocusReason);
    double fx, fy;
    Fractions(x, y, fx, fy);
    SendMouseMove(fx, fy);
    SendMouseButton(2, true);
  }
}

void CDeskView::OnMouseWheel(int delta) {
  if (controlMode_ && connected_) link_.SendWheel(delta);
}

// Esc ends the session or cancels the attempt, so its press is never forwarded to the peer. A key
// code of 0 is dropped.
void CDeskView::OnKeyDown(int virtualKey) {
  if (virtualKey == 27 && (connected_ || connecting_)) {
    Disconnect(QString::fromUtf8(kDeskTextClosedByUser));
    return;
  }
  if (controlMode_ && connected_ && virtualKey != 0) SendKey(virtualKey, true);
}

void CDeskView::OnKeyUp(int virtualKey) {
  if (controlMode_ && connected_ && virtualKey != 0) SendKey(virtualKey, false);
}

// An empty size leaves the last button positions in place.
void CDeskView::OnSize(int w, int h) {
  if (w > 0 && h > 0) LayoutToolbar(w);
}

// Repaints just the status strip, which keeps the seconds counter moving without redrawing the
// picture.
void CDeskView::OnTimer() {
  if (connected_) update(0, height() - statusHeight_, width(), statusHeight_);
}
