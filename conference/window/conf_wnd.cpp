// Conference window: creation, start as host, join as member, the feed's notices, style, clearing and closing.
#include "conference/window/conf_wnd.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_notices.h"
#include "conference/window/conf_prompter.h"
#include "conference/window/image_viewer.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {
// Runs one conference window from creation to close, with either the host engine or the client
// engine behind it. StartAsHost and JoinAsMember build the window, start their engine and meet in
// StartRunning. Engine events come back through m_sink as posted messages, which customEvent hands
// to the handlers. EndConference, a stop notice from the host's node and a failed start all finish
// in DestroyWindow, which stops the engines, shows the main window again and posts
// WM_APP_CONF_CLOSED. The object itself stays alive until its owner deletes it.
constexpr int kEditId = 2201;
constexpr int kRefreshMs = 600;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string U(const QString& s) { return s.toStdString(); }

// An empty geometry, or one whose centre lies on no screen, falls back to the primary screen. With
// no screen at all the design size at 0,0 is returned, which makes the centring offsets in
// CreateConfWindow zero.
QRect WorkAreaNear(const QRect& geometry) {
  QScreen* screen = geometry.isEmpty() ? nullptr : QGuiApplication::screenAt(geometry.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, kConfDesignWidth, kConfDesignHeight);
}
}  // namespace

// The handle is read anew for each post, so setting it to 0 in OnDestroy is enough to cut the
// engines off from the window.
bool ConfWindowSink::PostEvent(std::unique_ptr<qmconf::ConfEvent> event) {
  return PostAppMessage(handle.load(), WM_APP_CONF_EVENT, 0, std::move(event));
}

void ConfWindowSink::PostFrame() { PostAppMessage(handle.load(), WM_APP_CONF_FRAME, 0); }

CConfEdit::CConfEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Pasted or typed text beyond the limit is cut off, as the edit's text limit does.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    QString t = toPlainText();
    if (t.size() <= kMaxChars) return;
    QTextCursor c = textCursor();
    int pos = c.position();
    // setPlainText would emit textChanged again and re-enter this handler.
    QSignalBlocker block(this);
    setPlainText(t.left(kMaxChars));
    c = textCursor();
    // setPlainText moves the caret to the start, so it is put back, at the latest at the end of
    // the shortened text.
    c.setPosition(std::min(pos, static_cast<int>(kMaxChars)));
    setTextCursor(c);
  });
}

// Called from the constructor's initialiser list, before m_host exists. The lambda only stores the
// window pointer, and a check already supplied in the options is kept.
qmconf::ConfHostOptions CConfWnd::HostOptions(ConfWndOptions& o, CConfWnd* window) {
  if (!o.host.isMember) o.host.isMember = [window](const std::string& ip) { return window->AdmitsToHost(ip); };
  return o.host;
}

// Decides whether an address may join the hosted conference. Until CreateConfWindow has set the
// frame and a network, and again after OnDestroy has cleared the frame, it admits nobody.
bool CConfWnd::AdmitsToHost(const std::string& ip) {
  ConfMainFrame* f = m_memberFrame.load();
  std::string network;
  {
    // The name is copied under the lock and the lock released before IsMember, so the main
    // window's check never runs with m_admitLock held.
    std::lock_guard<std::mutex> g(m_admitLock);
    network = m_admitNetwork;
  }
  return f != nullptr && !network.empty() && f->IsMember(network, ip);
}

CConfWnd::CConfWnd(ConfPrompter* prompter, ConfWndOptions options)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      m_prompter(prompter),
      m_host(HostOptions(options, this)),
      m_client(options.client) {
  m_sink.SetHandle(m_handle.Get());
  // Qt no longer erases the background, so painting has to cover the whole window.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  CreateClearTypeFont(m_fontTitle, -18, 600, kUiFaceName);
  CreateClearTypeFont(m_fontHeading, -15, 600, kUiFaceName);
  CreateClearTypeFont(m_fontBody, -14, 400, kUiFaceName);
  CreateClearTypeFont(m_fontSmall, -12, 400, kUiFaceName);
  CreateClearTypeFont(m_fontTiny, -11, 400, kUiFaceName);
  CreateClearTypeFont(m_fontSymbol, -16, 400, QStringLiteral("Segoe UI Symbol"));
  m_rc = ComputeConfLayout(kConfDesignWidth, kConfDesignHeight);
}

CConfWnd::~CConfWnd() {
  // The handle and the sink are cut off before the engines stop, so that nothing they post while
  // stopping is aimed at a window being destroyed. After a normal close OnDestroy has done all
  // this already, and the steps are repeated.
  m_handle.Release();
  m_sink.SetHandle(0);
  if (m_timerId) killTimer(m_timerId);
  m_client.Stop();
  m_host.Stop();
  delete m_viewer;
  m_viewer = nullptr;
}

// Accepts a null main frame: the window then opens on the primary screen, has no network, and
// sends no notices.
bool CConfWnd::CreateConfWindow(ConfMainFrame* mainFrame) {
  m_mainFrame = mainFrame;
  m_memberFrame.store(mainFrame);
  if (mainFrame) {
    m_networkId = mainFrame->CurrentNetworkId();
    // AdmitsToHost may read this name from another thread, so it is a separate copy of m_networkId
    // behind its own lock.
    std::lock_guard<std::mutex> g(m_admitLock);
    m_admitNetwork = m_networkId.toStdString();
    m_host.m_receiveDir = U(mainFrame->ReceiveDir());
    m_client.m_receiveDir = U(mainFrame->ReceiveDir());
  }
  QRect work = WorkAreaNear(mainFrame ? mainFrame->MainGeometry() : QRect());
  setWindowTitle(QStringLiteral("内部会议 · ") + m_code);
  // Centres the window in the work area: one of 1920 x 1040 at 0,0 gives left 360 and top 158.
  setGeometry(work.left() + (work.width() - kConfDesignWidth) / 2, work.top() + (work.height() - kConfDesignHeight) / 2,
              kConfDesignWidth, kConfDesignHeight);
  // CreateControls takes its rectangles from m_rc, so a layout has to come first; the second one
  // runs with the controls in place.
  Layout();
  CreateControls();
  Layout();
  m_created = true;
  return true;
}

void CConfWnd::CreateControls() {
  m_edit = new CConfEdit(this);
  m_edit->setProperty(kCommandIdProperty, kEditId);
  m_edit->setFont(m_fontBody);
  m_edit->setGeometry(m_rc.edit.ToQRect());
  m_edit->installEventFilter(this);
  m_edit->show();
  ApplyEditColours();
  struct ButtonRow {
    // Address of the member that receives the button, so one loop can create all the buttons in
    // the table.
    CFlatButton** member;
    int id;
    QString text;
    Rect rc;
    const QFont* font;
    int style;
    int glyph;
  };
  const ButtonRow buttons[] = {
      {&m_btnSend, 2202, QStringLiteral("发送"), m_rc.sendButton, &m_fontBody, CFlatButton::kPrimary, 0},
      {&m_btnPicture, 2206, QStringLiteral("图片"), m_rc.pictureButton, &m_fontSmall, CFlatButton::kNormal, 1},
      {&m_btnEmoji, 2207, QStringLiteral("表情"), m_rc.emojiButton, &m_fontSmall, CFlatButton::kNormal, 2},
      {&m_btnFile, 2208, QStringLiteral("文件"), m_rc.fileButton, &m_fontSmall, CFlatButton::kNormal, 3},
      {&m_btnSnip, 2209, QStringLiteral("截图"), m_rc.shotButton, &m_fontSmall, CFlatButton::kNormal, 4},
      {&m_btnCamera, 2203, QStringLiteral("隐藏摄像头"), m_rc.cameraButton, &m_fontSmall, CFlatButton::kNormal, 0},
      {&m_btnMic, 2204, QStringLiteral("麦克风静音"), m_rc.micButton, &m_fontSmall, CFlatButton::kNormal, 0},
      {&m_btnEnd, 2205, QStringLiteral("结束会议"), m_rc.endButton, &m_fontBody, CFlatButton::kDanger, 0},
      {&m_btnStyle, 2210, ConfDarkTheme ? QStringLiteral("风格：深色") : QStringLiteral("风格：浅色"), m_rc.styleButton,
       &m_fontSmall, CFlatButton::kNormal, 0},
      {&m_btnClear, 2211, QStringLiteral("清空"), m_rc.clearButton, &m_fontSmall, CFlatButton::kNormal, 0},
  };
  for (const ButtonRow& s : buttons) {
    auto* b = new CFlatButton(this);
    b->SetStyle(s.style);
    b->SetGlyph(s.glyph);
    b->lightLook = !ConfDarkTheme;
    b->setFont(*s.font);
    // Buttons with a glyph number get their text as a tooltip too; for the others an empty string
    // means none.
    b->setToolTip(s.glyph ? s.text : QString());
    b->Create(s.text, s.rc, this, s.id);
    *s.member = b;
  }
  // Must follow the loop, because it connects the buttons through the members set there.
  GetMessageMap();
}

// Connects each button to its handler. It may run only once per set of buttons, as a second run
// would make every click call its handler twice.
void CConfWnd::GetMessageMap() {
  auto on = [this](CFlatButton* b, void (CConfWnd::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
  };
  on(m_btnSend, &CConfWnd::OnSendText);
  on(m_btnCamera, &CConfWnd::OnToggleCamera);
  on(m_btnMic, &CConfWnd::OnToggleMic);
  on(m_btnEnd, &CConfWnd::OnEndOrLeave);
  on(m_btnPicture, &CConfWnd::OnSendPicture);
  on(m_btnEmoji, &CConfWnd::OnEmoji);
  on(m_btnFile, &CConfWnd::OnSendFile);
  on(m_btnSnip, &CConfWnd::OnScreenshot);
  on(m_btnStyle, &CConfWnd::OnToggleStyle);
  on(m_btnClear, &CConfWnd::OnClearChat);
}

CFlatButton* CConfWnd::Button(int id) const {
  for (CFlatButton* b : {m_btnSend, m_btnPicture, m_btnEmoji, m_btnFile, m_btnSnip, m_btnCamera, m_btnMic, m_btnEnd,
                         m_btnStyle, m_btnClear})
    if (b && b->CommandId() == id) return b;
  return nullptr;
}

void CConfWnd::ApplyEditColours() {
  if (!m_edit) return;
  QPalette pal = m_edit->palette();
  pal.setColor(QPalette::Base, ToQColor(qmconf::ThemePanelBg()));
  pal.setColor(QPalette::Window, ToQColor(qmconf::ThemePanelBg()));
  pal.setColor(QPalette::Text, ToQColor(qmconf::ThemeText()));
  m_edit->setPalette(pal);
  m_edit->viewport()->setPalette(pal);
  m_edit->viewport()->update();
}

// Common last step of hosting and joining, called only after the engine has started. Setting
// m_active is what lets EndConference do its work later, and the main window hidden here is shown
// again by OnDestroy.
void CConfWnd::StartRunning() {
  m_active = true;
  BringToFront();
  if (m_mainFrame) m_mainFrame->ShowMainWindow(false);
  if (m_timerId) killTimer(m_timerId);
  m_timerId = startTimer(kRefreshMs);
  RefreshMembers();
  UpdateMediaButtons();
  update();
}

bool CConfWnd::StartAsHost(ConfMainFrame* mainFrame, const QString& code, const QString& hostName) {
  m_isHost = true;
  m_code = code;
  m_ownName = hostName;
  m_ownMemberId = 0;
  if (!CreateConfWindow(mainFrame)) return false;
  // Set before Start, so that events raised while the host is starting already have a sink.
  m_host.m_window = &m_sink;
  std::string error;
  if (!m_host.Start(U(code), U(hostName), error)) {
    if (m_prompter) m_prompter->Message(this, QStringLiteral("发起会议"), Q(error), ConfPrompter::kError);
    // m_active is still false, so EndConference would return at once; DestroyWindow is called
    // directly. The caller deletes the window after the false result.
    DestroyWindow();
    return false;
  }
  AddNoticeRow(QStringLiteral("会议已开始，会议号 ") + code +
               QStringLiteral("。把号告诉同事，他们输入后点「加入会议」就能进来。"));
  StartRunning();
  return true;
}

bool CConfWnd::JoinAsMember(ConfMainFrame* mainFrame, const QString& code, const QString& hostIp,
                            const QString& hostName, const QString& ownName, const QString& hostNode) {
  m_isHost = false;
  m_code = code;
  m_ownName = ownName;
  m_hostIp = hostIp;
  m_hostName = hostName;
  m_hostNode = hostNode;
  if (!CreateConfWindow(mainFrame)) return false;
  std::string error;
  if (!m_client.Start(U(hostIp), U(code), U(ownName), &m_sink, error)) {
    if (m_prompter) m_prompter->Message(this, QStringLiteral("加入会议"), Q(error), ConfPrompter::kError);
    DestroyWindow();
    return false;
  }
  // Read only after Start has succeeded, since the id belongs to the joined session.
  m_ownMemberId = m_client.m_ownMemberId.load();
  AddNoticeRow(QStringLiteral("已加入 ") + hostName + QStringLiteral(" 的会议（会议号 ") + code + QStringLiteral("）。"));
  StartRunning();
  return true;
}

void CConfWnd::HandleFeedTag(const QString& line, const QString& senderNode, const QString& senderName) {
  // Names on rows come from the feed's own sender, never from the line's text.
  const QString shownName = senderName.isEmpty() ? QStringLiteral("会议成员") : senderName;
  if (line.startsWith(kConfTag)) {
    const QString action = SplitTagField(line, 1);
    // The feed carries notices of every conference in the network; those with another code are
    // ignored.
    if (SplitTagField(line, 2) != m_code) return;
    if (action == QLatin1String("join")) {
      AddNoticeRow(shownName + QStringLiteral(" 加入了会议"));
    } else if (action == QLatin1String("leave")) {
      AddNoticeRow(shownName + QStringLiteral(" 离开了会议"));
    } else if (action == QLatin1String("stop")) {
      // Only the node that started this conference can end it.
      if (m_isHost || m_hostNode.isEmpty() || senderNode != m_hostNode) return;
      AddNoticeRow(shownName + QStringLiteral(" 结束了会议。"));
      if (m_active) {
        // Closes without EndConference, so no leave notice goes out for a conference that is
        // already over.
        m_active = false;
        if (m_timerId) killTimer(m_timerId);
        m_timerId = 0;
        m_client.Stop();
        if (m_mainFrame) m_mainFrame->AppendLog(QStringLiteral("发起人结束了会议"));
        DestroyWindow();
      }
    }
    return;
  }
  if (line.startsWith(kConfChatTag)) {
    if (SplitTagField(line, 1) != m_code) return;
    const QString text = TagTail(line);
    if (line.count(QLatin1Char('|')) < 3 || text.isEmpty()) return;  // too few fields
    const bool mine = m_mainFrame && !senderNode.isEmpty() && senderNode == m_mainFrame->NodeAddress();
    if (mine) {
      // An own message can return through the feed after it was shown. The search goes back from
      // the newest row and ends at the first row that is not text, so the same words sent before a
      // notice or picture are not taken for an echo.
      for (auto it = m_chatRows.rbegin(); it != m_chatRows.rend() && it->kind == kChatText; ++it)
        if (it->mine && it->text == text) return;
    }
    AddTextRow(mine ? m_ownName + QStringLiteral("（我）") : shownName, text, mine);
  }
}

void CConfWnd::EndConference(const QString& reason, bool sendNotice) {
  if (!m_active) return;
  // Cleared before anything else, so a second call made during the shutdown returns at the top.
  m_active = false;
  if (m_timerId) killTimer(m_timerId);
  m_timerId = 0;
  // The notice has to go out before DestroyWindow, which clears the m_mainFrame that SendNotice
  // posts through.
  if (sendNotice) {
    SendNotice(QStringLiteral("#QMCONF|%1|%2|%3|%4")
                   .arg(m_isHost ? QStringLiteral("stop") : QStringLiteral("leave"), m_code, m_ownName, m_hostIp));
  }
  if (m_isHost)
    m_host.Stop();
  else
    m_client.Stop();
  if (!reason.isEmpty() && m_mainFrame) m_mainFrame->AppendLog(reason);
  DestroyWindow();
}

void CConfWnd::SendNotice(const QString& line) {
  if (!m_mainFrame || m_networkId.isEmpty()) return;
  m_mainFrame->BroadcastLine(m_networkId, line);  // a failed post changes nothing here
}

void CConfWnd::BringToFront() {
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void CConfWnd::closeEvent(QCloseEvent* event) {
  // The event is refused every time, so Qt does not close the window by itself. Only a Yes in
  // OnClose leads to DestroyWindow, which hides it.
  event->ignore();
  if (!m_destroyed) OnClose();
}

void CConfWnd::OnClose() {
  const QString text = m_isHost ? QStringLiteral("结束这场会议？所有人会立刻断开。") : QStringLiteral("离开这场会议？");
  // Without a prompter nobody can confirm and the conference goes on. The empty reason means
  // EndConference writes no log line.
  if (m_prompter && m_prompter->AskYesNo(this, QStringLiteral("内部会议"), text)) EndConference(QString(), true);
}

// Ends the window's work and hides it, but frees nothing of the object. The flag is set before
// OnDestroy, so the main window is told only once however many paths lead here.
void CConfWnd::DestroyWindow() {
  if (m_destroyed) return;
  m_destroyed = true;
  OnDestroy();
  hide();
  if (m_viewer) m_viewer->hide();
}

void CConfWnd::OnDestroy() {
  if (m_timerId) killTimer(m_timerId);
  m_timerId = 0;
  m_host.Stop();
  m_client.Stop();
  // The object may wait a while for its owner to delete it, so the images are released now.
  m_cameraBitmap = QImage();
  for (auto& row : m_chatRows) row.picture = QImage();
  m_pictureHits.clear();
  // Posts from the engines and the overlay fail from here on, as they do to a destroyed window.
  m_sink.SetHandle(0);
  m_handle.Release();
  if (m_mainFrame) {
    m_mainFrame->ShowMainWindow(true);
    // Posted rather than called directly: the owner deletes the window on this message, while
    // methods of this object are still on the stack here.
    PostAppMessage(m_mainFrame->ConfMainHandle(), WM_APP_CONF_CLOSED, reinterpret_cast<intptr_t>(this));
  }
  // Cleared last, since the steps above still need the frame. From here SendNotice does nothing
  // and AdmitsToHost refuses everyone.
  m_mainFrame = nullptr;
  m_memberFrame.store(nullptr);
}

void CConfWnd::OnToggleStyle() {
  // Flipped first, because the button look, the style button's label and the edit colours below
  // are all taken from it.
  ConfDarkTheme = ConfDarkTheme ? 0 : 1;
  for (CFlatButton* b : {m_btnSend, m_btnPicture, m_btnEmoji, m_btnFile, m_btnSnip, m_btnCamera, m_btnMic, m_btnEnd,
                         m_btnStyle, m_btnClear}) {
    if (!b) continue;
    b->SetLightLook(!ConfDarkTheme);
    b->repaint();
  }
  if (m_btnStyle) m_btnStyle->setText(ConfDarkTheme ? QStringLiteral("风格：深色") : QStringLiteral("风格：浅色"));
  ApplyEditColours();
  update();
}

void CConfWnd::OnClearChat() {
  const QString text = m_isHost ? QStringLiteral("清空本场会议的聊天和图片记录？（发起端缓存也会一起清掉）")
                                : QStringLiteral("清空本机显示的本场聊天记录？（发起端缓存不受影响）");
  if (!m_prompter || !m_prompter->AskYesNo(this, QStringLiteral("清空记录"), text)) return;
  m_chatRows.clear();
  m_pictureHits.clear();
  // Only the host clears the engine's history as well; a member removes just the rows shown on
  // this machine.
  if (m_isHost) m_host.ClearHistory();
  m_scrollOffset = 0;
  AddNoticeRow(QStringLiteral("本场记录已清空"));
  update(m_rc.chat.ToQRect());
}

void CConfWnd::customEvent(QEvent* event) {
  auto* e = dynamic_cast<AppEvent*>(event);
  if (!e) return QWidget::customEvent(event);
  switch (e->Message()) {
    case WM_APP_CONF_EVENT:
      // TakePayload hands the event object over to the handler, so it can be taken from a message
      // only once.
      OnEngineEvent(e->TakePayload<qmconf::ConfEvent>());
      break;
    case WM_APP_CONF_FRAME:
      OnCameraFrame();
      break;
    case WM_APP_SNIP_DONE:
      OnSnipDone(e->WParam(), e->TakePayload<QImage>());
      break;
    default:
      QWidget::customEvent(event);
  }
}
