// File-share window: creation and opening, layout, painting, mouse and keys.
#include "console/fileshare/file_share_wnd.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {

// The window's largest size; CentreOnOwner makes it smaller to fit within a small owner window.
constexpr int kShareWidth = 780;
constexpr int kShareHeight = 560;
constexpr int kHeaderBand = 56;  // the drag area and header band
constexpr int kMemberRow = 26;
constexpr int kNarrowButton = 48;  // the least the open and refresh buttons keep when the middle one grows
constexpr COLORREF kShareCaption = 0x19130F;
// DT_NOPREFIX draws an & in a file name or label as it is instead of underlining the next
// character.
constexpr uint32_t kLine = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
constexpr uint32_t kLineEllipsis = kLine | DT_END_ELLIPSIS;

// Rect takes its edges, this takes a position and a size; the layout below uses both forms, so the
// last two numbers mean different things in each.
Rect Control(int x, int y, int w, int h) { return Rect(x, y, x + w, y + h); }

void SetListColours(QTreeWidget* list) {
  QPalette palette = list->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, ToQColor(ThemeCardBg()));
    palette.setColor(group, QPalette::Window, ToQColor(ThemeCardBg()));
    palette.setColor(group, QPalette::Text, ToQColor(ThemeText()));
    palette.setColor(group, QPalette::WindowText, ToQColor(ThemeText()));
    // The selection stays visible when the list has no focus.
    palette.setColor(group, QPalette::Highlight, ToQColor(ThemeAccentDeep()));
    palette.setColor(group, QPalette::HighlightedText, QColor(255, 255, 255));
  }
  list->setPalette(palette);
  // The rows are painted on the viewport, a widget of its own, so it gets the same palette.
  list->viewport()->setPalette(palette);
}

// The list belongs to `parent`, which deletes it. The number of widths decides the number of
// columns.
QTreeWidget* MakeReportList(QWidget* parent, int id, const QFont& font, const std::vector<int>& widths) {
  auto* list = new QTreeWidget(parent);
  list->setProperty(kCommandIdProperty, id);
  // The window paints the captions itself in DrawHeaderStrips from the same widths, so a changed
  // column width has to be changed there too.
  list->setHeaderHidden(true);
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setFrameShape(QFrame::NoFrame);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setTextElideMode(Qt::ElideRight);
  list->setFont(font);
  list->setColumnCount(static_cast<int>(widths.size()));
  for (size_t i = 0; i < widths.size(); ++i) list->setColumnWidth(static_cast<int>(i), widths[i]);
  // Keeps the last column at its given width, in line with its painted caption.
  list->header()->setStretchLastSection(false);
  return list;
}

}  // namespace

// Pure arithmetic on the window size, the member count and the wanted width of the middle button.
// At 780 x 560 d is 362, so the left column spans 18 to 388 and the right one 392 to 762.
FileShareLayout ComputeFileShareLayout(int W, int H, int memberCount, int showTextWidth) {
  FileShareLayout l;
  const int d = (W - 56) / 2;
  // Height of the member box: 26 per row and 4 for the margins, so 3 members give 82. The lower
  // limit of 30 leaves room for one row or the empty notice; the upper limit of 108 is exactly
  // four rows, beyond which the box scrolls.
  const int f = std::min(std::max(kMemberRow * memberCount + 4, 30), 108);
  l.sendLabel = Rect(18, 78, d + 26, 98);
  l.memberBox = Rect(18, 106, d + 26, f + 106);
  l.fileBox = Rect(18, f + 120, d - 82, f + 152);
  l.chooseFile = Control(d - 74, f + 120, 100, 32);
  l.sendStatus = Rect(18, f + 164, d - 90, f + 198);
  l.send = Control(d - 82, f + 164, 108, 34);
  l.channelLabel = Rect(18, f + 220, d + 26, f + 240);
  l.historyHeader = Rect(18, f + 242, d + 26, f + 262);
  // The left column moves down as f grows and this list pays for it: its bottom stays at H - 18.
  // With H = 560 and f = 82 it starts at 346 and is 196 high.
  l.historyList = Control(18, f + 264, d + 8, H - f - 282);
  l.receivedLabel = Rect(d + 30, 78, W - 18, 98);
  l.receivedSummary = Rect(d + 30, 98, W - 18, 118);
  l.receivedHeader = Rect(d + 30, 118, W - 18, 138);
  const int R = W - 18 - (d + 30);
  l.receivedList = Control(d + 30, 140, R, H - 240);
  const int third = (R - 16) / 3;
  // The middle button is at least a third and grows with its text until its neighbours are down to
  // kNarrowButton. With R = 370 a third is 118 and the limit 258; a text width of 140 leaves (354
  // - 140) / 2 = 107 for each neighbour.
  const int sw = std::max(third, std::min(showTextWidth, R - 16 - 2 * kNarrowButton));
  const int g = sw == third ? third : (R - 16 - sw) / 2;
  l.open = Control(d + 30, H - 92, g, 32);
  l.showInFolder = Control(d + 30 + g + 8, H - 92, sw, 32);
  // Given by its edges, so it ends at the column's right border and takes up the pixels lost in
  // the divisions; clearReceived does the same one row below.
  l.refresh = Rect(d + 30 + g + sw + 16, H - 92, W - 18, H - 60);
  const int half = (R - 8) / 2;
  l.deleteReceived = Control(d + 30, H - 52, half, 32);
  l.clearReceived = Rect(d + 30 + half + 8, H - 52, W - 18, H - 20);
  l.close = Control(W - 90, 12, 72, 32);
  // What the 70 and 124 wide columns leave, less another 24 pixels: 152 for R = 370.
  // DrawHeaderStrips repeats this formula, and the two must agree for captions and columns to line
  // up.
  l.receivedFirstColumn = std::max(R - 218, 104);
  return l;
}

// At least 1 even for a box too low for a row, so the scrolling arithmetic has a page to work
// with.
int MemberVisibleRows(const Rect& box) { return std::max((box.Height() - 4) / kMemberRow, 1); }

// With 6 members and 4 visible rows the last valid start is 2, so 5 becomes 2; when all members
// fit, the result is 0.
int ClampFirstVisibleMember(int first, int members, int visible) {
  if (first < 0) first = 0;
  if (first > members - visible) first = members - visible < 1 ? 0 : members - visible;
  return first;
}

// Empty when all members fit. Ten members in a box 108 high show 4 rows on a track of 104, so the
// thumb is 41 high. Scrolling spreads over the remaining 63 pixels: 31 down at the third of six
// steps, and exactly at the track's end at the last, also when the minimum of 14 applies.
Rect MemberScrollThumb(const Rect& box, int members, int firstVisible) {
  const int visible = MemberVisibleRows(box);
  if (members <= visible) return Rect();
  const int trackTop = box.top + 2;
  const int trackHeight = box.Height() - 4;
  const int thumb = std::max(visible * trackHeight / members, 14);
  const int top = trackTop + (trackHeight - thumb) * firstVisible / std::max(members - visible, 1);
  return Rect(box.right - 4, top, box.right - 1, top + thumb);
}

CFileShareWnd::CFileShareWnd(SidePrompter* prompterSeam, DesktopShell* shellSeam)
    : QWidget(nullptr), handleEntry(this), prompter(prompterSeam), shell(shellSeam) {
  // The buttons are members and exist before the window has any controls; CreateControls later
  // supplies their texts and ids.
  for (CFlatButton* button : {&chooseButton, &sendButton, &openButton, &showButton, &refreshButton, &deleteButton,
                              &clearButton, &closeButton})
    button->SetStyle(CFlatButton::kNormal);
}

CFileShareWnd::~CFileShareWnd() { handleEntry.Release(); }

// The first call builds the window, later ones reuse it, because closing only hides it. Each call
// starts with the first member selected and the list scrolled to the top, but a chosen file and
// the status of a running transfer are kept.
void CFileShareWnd::CreateShareWindow(FileShareHost* mainWindow, const QString& dir,
                                      const std::vector<ShareMember>& list) {
  receiveDir = dir.isEmpty() ? ReceiveDirPath() : dir;
  members = list;
  owner = mainWindow;
  QWidget* ownerWidget = mainWindow ? mainWindow->HostWindow() : nullptr;
  const Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
  if (!created) {
    setParent(ownerWidget, flags);
    setWindowTitle(QStringLiteral("文件共享"));
    // paintEvent fills the whole window area, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, move events arrive only while a button is held, and the hover row would
    // not follow the mouse.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(0, 0, kShareWidth, kShareHeight);
    // On failure `created` stays false and the window is not shown; LayoutFor and paintEvent both
    // return early in that state.
    if (!CreateControls()) return;
    created = true;
    GetMessageMap();
    ApplyDarkCaption(this, true, kShareCaption);
    LayoutFor(width(), height());
  } else if (parentWidget() != ownerWidget) {
    // The flags are passed again because setParent without them would turn the window into a child
    // embedded in its owner. It also hides the window, which show() below undoes.
    setParent(ownerWidget, flags);
  }
  selectedMember = members.empty() ? -1 : 0;
  hoverMember = -1;
  firstVisibleMember = 0;
  // Needed even at an unchanged size: the height of the member box, and the place of all that lies
  // under it, depends on the new member count.
  LayoutFor(width(), height());
  ApplyTheme();
  RefreshReceived();
  if (!sending) sendStatus = members.empty() ? QStringLiteral("等成员上线后就能发") : QString();
  CentreOnOwner();
  show();
  raise();
  activateWindow();
  setFocus(Qt::OtherFocusReason);
  update();
}

// The fonts come first because the lists and buttons are given fontBody. The lists are children of
// this window.
bool CFileShareWnd::CreateControls() {
  CreateUiFont(fontBody, 9, false, kUiFaceName);
  CreateUiFont(fontTitle, 12, true, kUiFaceName);
  CreateUiFont(fontSmall, 8, false, kUiFaceName);
  CreateUiFont(fontBodyBold, 9, true, kUiFaceName);
  historyList = MakeReportList(this, IDC_SHARE_HISTORY_LIST, fontBody, {64, 96, 120, 62});
  // The first width is only a start value; LayoutFor replaces it with what the column has left.
  receivedList = MakeReportList(this, IDC_SHARE_RECEIVED_LIST, fontBody, {190, 70, 124});
  return CreateSideButtons(this, fontBody,
                           {{&chooseButton, IDC_SHARE_CHOOSE_FILE, "选择文件…", CFlatButton::kNormal},
                            {&sendButton, IDC_SHARE_SEND, "发送", CFlatButton::kPrimary},
                            {&openButton, IDC_SHARE_OPEN, "打开", CFlatButton::kPrimary},
                            {&showButton, IDC_SHARE_SHOW_IN_FOLDER, "在文件夹中显示", CFlatButton::kNormal},
                            {&refreshButton, IDC_SHARE_REFRESH, "刷新", CFlatButton::kNormal},
                            {&deleteButton, IDC_SHARE_DELETE, "删除选中", CFlatButton::kNormal},
                            {&clearButton, IDC_SHARE_CLEAR, "清空缓存", CFlatButton::kDanger},
                            {&closeButton, IDC_SHARE_CLOSE, "关闭", CFlatButton::kNormal}});
}

// Called once, when the controls have been created: a second run would connect each button again
// and make one click act twice.
void CFileShareWnd::GetMessageMap() {
  connect(&chooseButton, &QPushButton::clicked, this, [this] { OnChooseFile(); });
  connect(&sendButton, &QPushButton::clicked, this, [this] { OnSend(); });
  connect(&refreshButton, &QPushButton::clicked, this, [this] { OnRefreshReceived(); });
  connect(&openButton, &QPushButton::clicked, this, [this] { OnOpenReceived(); });
  connect(&showButton, &QPushButton::clicked, this, [this] { OnShowInFolder(); });
  connect(&deleteButton, &QPushButton::clicked, this, [this] { OnDeleteReceived(); });
  connect(&clearButton, &QPushButton::clicked, this, [this] { OnClearReceived(); });
  connect(&closeButton, &QPushButton::clicked, this, [this] { OnCloseWindow(); });
  // Notifications of the two lists are not handled: a double-click does nothing.
}

// Only the child widgets and the caption need telling. What paintEvent draws reads the theme
// colours anew each time, so an update() is enough there.
void CFileShareWnd::ApplyTheme() {
  for (CFlatButton* button : {&chooseButton, &sendButton, &openButton, &showButton, &refreshButton, &deleteButton,
                              &clearButton, &closeButton})
    button->SetLightLook(LightTheme != 0);
  SetListColours(historyList);
  SetListColours(receivedList);
  ApplyDarkCaption(this, true, kShareCaption);
}

void CFileShareWnd::LayoutFor(int width, int height) {
  // Before CreateControls has run the list pointers are not usable, and a resize may come earlier.
  if (!created) return;
  // The button paints its text in the bold body face; its rounded ends want room on both sides.
  const int showText = QFontMetrics(UiFontBodyBold()).horizontalAdvance(showButton.text()) + ScaleDpi(24);
  layout = ComputeFileShareLayout(width, height, static_cast<int>(members.size()), showText);
  chooseButton.setGeometry(layout.chooseFile.ToQRect());
  sendButton.setGeometry(layout.send.ToQRect());
  openButton.setGeometry(layout.open.ToQRect());
  showButton.setGeometry(layout.showInFolder.ToQRect());
  refreshButton.setGeometry(layout.refresh.ToQRect());
  deleteButton.setGeometry(layout.deleteReceived.ToQRect());
  clearButton.setGeometry(layout.clearReceived.ToQRect());
  closeButton.setGeometry(layout.close.ToQRect());
  historyList->setGeometry(layout.historyList.ToQRect());
  receivedList->setGeometry(layout.receivedList.ToQRect());
  receivedList->setColumnWidth(0, layout.receivedFirstColumn);
}

// Leaves 20 pixels of the owner free on either side: an owner 700 wide gives 660, one 1200 wide
// gives the full 780 at an offset of 210. Without an owner, size and place stay as they are.
void CFileShareWnd::CentreOnOwner() {
  QWidget* ownerWidget = owner ? owner->HostWindow() : nullptr;
  if (!ownerWidget) return;
  const QRect frame = ownerWidget->frameGeometry();
  const int w = std::min(frame.width() - 40, kShareWidth);
  const int h = std::min(frame.height() - 40, kShareHeight);
  // A changed size reaches LayoutFor through resizeEvent, so the controls follow without a call
  // here.
  if (w != width() || h != height()) resize(w, h);
  move(frame.left() + (frame.width() - w) / 2, frame.top() + (frame.height() - h) / 2);
}

void CFileShareWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutFor(width(), height());
}

// Paints from back to front: background, frame and header band first, then texts and boxes over
// them. The buttons and lists are child widgets and draw themselves on top.
void CFileShareWnd::paintEvent(QPaintEvent*) {
  if (!created) return;
  QPainter painter(this);
  const int W = width();
  const int H = height();
  FillSolidRect(painter, Rect(0, 0, W, H), ThemeWindowBg());
  GdiFrameRect(painter, Rect(0, 0, W, H), ThemeBorder());
  FillSolidRect(painter, Rect(1, 1, W - 1, kHeaderBand), ThemePanelBg());
  DrawTextWithFont(painter, QStringLiteral("文件共享"), Rect(18, 8, W - 92, 34), ThemeText(), fontTitle, kLine);
  DrawTextWithFont(painter, QStringLiteral("发给网内成员 · 别人传过来的文件也在这管"), Rect(18, 32, W - 92, 52),
                   ThemeMutedText(), fontSmall, kLine);
  DrawTextWithFont(painter, QStringLiteral("发给别人"), layout.sendLabel, ThemeText(), fontBodyBold, kLine);
  DrawTextWithFont(painter, QStringLiteral("传输通道"), layout.channelLabel, ThemeText(), fontBodyBold, kLine);
  DrawTextWithFont(painter, QStringLiteral("收到的文件"), layout.receivedLabel, ThemeText(), fontBodyBold, kLine);

  FillSolidRect(painter, layout.fileBox, ThemeCardBg());
  GdiFrameRect(painter, layout.fileBox, ThemeBorder());
  const Rect fileText(layout.fileBox.left + 8, layout.fileBox.top, layout.fileBox.right - 8, layout.fileBox.bottom);
  if (chosenFile.isEmpty())
    DrawTextWithFont(painter, QStringLiteral("点这里选一个要发的文件"), fileText, ThemeMutedText(), fontBody,
                     kLineEllipsis);
  else
    DrawTextWithFont(painter, chosenFile, fileText, ThemeText(), fontBody, kLineEllipsis);

  DrawTextWithFont(painter, receivedSummary, layout.receivedSummary, ThemeMutedText(), fontSmall, kLineEllipsis);
  DrawMemberBox(painter);
  DrawHeaderStrips(painter);
  // The lists have no frame of their own. Negative deflation widens the rectangle by one pixel,
  // which puts the border just outside the list, where the child widget does not cover it.
  for (QTreeWidget* list : {historyList, receivedList})
    GdiFrameRect(painter, Rect::FromQRect(list->geometry()).Deflated(-1, -1), ThemeBorder());
  if (!sendStatus.isEmpty())
    DrawTextWithFont(painter, sendStatus, layout.sendStatus, sending ? ThemeAccent() : ThemeMutedText(), fontSmall,
                     kLineEllipsis);
}

void CFileShareWnd::DrawMemberBox(QPainter& painter) {
  const Rect& box = layout.memberBox;
  FillSolidRect(painter, box, ThemePanelBg());
  GdiFrameRect(painter, box, ThemeBorder());
  const int count = static_cast<int>(members.size());
  if (count == 0) {
    DrawTextWithFont(painter, QStringLiteral("当前网络没有在线成员"),
                     Rect(box.left + 12, box.top + 2, box.right - 8, box.top + 28), ThemeMutedText(), fontBody, kLine);
    return;
  }
  const int visible = MemberVisibleRows(box);
  // The corrected value is stored, so that MemberRowAt and the wheel start from the same first row
  // as the one painted.
  firstVisibleMember = ClampFirstVisibleMember(firstVisibleMember, count, visible);
  for (int i = firstVisibleMember; i < count && i < firstVisibleMember + visible; ++i) {
    const int top = box.top + 2 + (i - firstVisibleMember) * kMemberRow;
    const Rect row(box.left + 1, top, box.right - 1, top + kMemberRow);
    const bool selected = i == selectedMember;
    // Hovered and selected rows share this background; the accent bar and the bold face mark the
    // selected one.
    if (selected || i == hoverMember) FillSolidRect(painter, row, ThemeCardBg());
    if (selected) FillSolidRect(painter, Rect(row.left, row.top + 3, row.left + 3, row.bottom - 3), ThemeAccent());
    DrawTextWithFont(painter, members[static_cast<size_t>(i)].label, Rect(box.left + 12, row.top, box.right - 8, row.bottom),
                     ThemeText(), selected ? fontBodyBold : fontBody, kLineEllipsis);
  }
  if (count > visible) {
    FillSolidRect(painter, Rect(box.right - 4, box.top + 2, box.right - 1, box.bottom - 2), ThemeCardBg());
    FillSolidRect(painter, MemberScrollThumb(box, count, firstVisibleMember), ThemeBorder());
  }
}

void CFileShareWnd::DrawHeaderStrips(QPainter& painter) {
  auto strip = [&](const Rect& area, const std::vector<std::pair<const char*, int>>& columns) {
    int left = area.left;
    for (const auto& [label, width] : columns) {
      DrawTextWithFont(painter, QString::fromUtf8(label), Rect(left + 5, area.top, left + width - 2, area.bottom),
                       ThemeMutedText(), fontSmall, kLineEllipsis);
      left += width;
    }
  };
  // The first width repeats the formula of receivedFirstColumn, as the header is exactly as wide
  // as the list; the others are those given to MakeReportList.
  strip(layout.receivedHeader,
        {{"文件名", std::max(layout.receivedHeader.Width() - 218, 104)}, {"大小", 70}, {"接收时间", 124}});
  strip(layout.historyHeader, {{"时间", 64}, {"发给", 96}, {"文件", 120}, {"结果", 62}});
}

int CFileShareWnd::MemberRowAt(int y) const {
  const int visible = MemberVisibleRows(layout.memberBox);
  // Division rounds towards zero, so a point one pixel above the first row would also give offset
  // 0; hence the separate test of y below. With the box top at 106 and the first visible row 2, y
  // = 135 gives offset 1 and row 3.
  const int offset = (y - layout.memberBox.top - 2) / kMemberRow;
  // The 2-pixel margins above and below the rows hold no row.
  if (y < layout.memberBox.top + 2 || offset >= visible) return -1;
  const int row = offset + firstVisibleMember;
  // A box with fewer members than rows has empty space below the last one.
  return row < static_cast<int>(members.size()) ? row : -1;
}

void CFileShareWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPoint p = event->position().toPoint();
  if (p.y() < kHeaderBand) {
    // The window has no title bar, so the header band starts a move by the window system. The
    // close button in the band is a child widget and receives its own clicks.
    if (QWindow* handle = QWidget::windowHandle()) handle->startSystemMove();
    return;
  }
  if (layout.memberBox.Contains(p.x(), p.y())) {
    const int row = MemberRowAt(p.y());
    // A click on a margin or an empty row keeps the current selection.
    if (row >= 0) {
      selectedMember = row;
      update();
    }
    return;
  }
  if (layout.fileBox.Contains(p.x(), p.y())) OnChooseFile();
}

void CFileShareWnd::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  int hover = -1;
  if (!members.empty() && layout.memberBox.Contains(p.x(), p.y())) hover = MemberRowAt(p.y());
  // Repaints only when the row changes, not on every mouse movement.
  if (hover != hoverMember) {
    hoverMember = hover;
    update();
  }
  QWidget::mouseMoveEvent(event);
}

void CFileShareWnd::leaveEvent(QEvent* event) {
  if (hoverMember != -1) {
    hoverMember = -1;
    update();
  }
  QWidget::leaveEvent(event);
}

void CFileShareWnd::wheelEvent(QWheelEvent* event) {
  const QPoint p = event->position().toPoint();
  const int count = static_cast<int>(members.size());
  const int visible = MemberVisibleRows(layout.memberBox);
  // Scrolling applies only over the member box and only when there is something to scroll; other
  // wheel events go to the base class. The test also ensures count - visible is positive, as the
  // upper limit of clamp must not lie below the lower one.
  if (!layout.memberBox.Contains(p.x(), p.y()) || count <= visible) return QWidget::wheelEvent(event);
  const int rows = wheel.Rows(event->pixelDelta().y(), event->angleDelta().y(), kMemberRow, 1);
  // Rows are subtracted, so a positive count moves towards the first member.
  firstVisibleMember = std::clamp(firstVisibleMember - rows, 0, count - visible);
  update();
  event->accept();
}

void CFileShareWnd::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Takes the result of a transfer posted as an AppEvent. One without a FileSendResult payload is
// dropped, as are other AppEvent messages; events of a different type go to the base class.
void CFileShareWnd::customEvent(QEvent* event) {
  auto* message = dynamic_cast<AppEvent*>(event);
  if (!message) return QWidget::customEvent(event);
  if (message->Message() == WM_APP_FILE_SENT) {
    if (FileSendResult* result = message->Payload<FileSendResult>()) OnFileSent(*result);
  }
}

// Hiding, as Escape does too, keeps the window and its state for the next CreateShareWindow.
void CFileShareWnd::OnCloseWindow() { hide(); }
