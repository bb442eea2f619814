// The viewer's connection facet: creation, connect and disconnect, and the receive thread's posted notices.
#include "desk/window/desk_view.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QWheelEvent>
#include <memory>

#include "ui/ui_fonts.h"
#include "ui/owner_draw_button.h"
#include "desk/window/desk_keys.h"
#include "platform/clock.h"

namespace {
// Runs one viewer connection at a time and turns its background events into widget state. Connect
// ends the previous link, raises the serial and starts an attempt whose completion returns as a
// posted message; OnDeskConnected then finishes it and gives the link callbacks that post frames,
// status and closure. customEvent routes these messages to handlers that drop any with an outdated
// serial. Close stops the link, clears the picture and flags, and informs the parent only when it
// is given a reason. Qt's input events are unpacked here and passed to the On... handlers.
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }
}  // namespace

// The local static delays the font until the first call, so no QFont is built during static
// initialisation, and the returned reference stays valid for later callers.
const QFont& DeskTextFont() {
  static const QFont font = [] {
    QFont f;
    CreateFontPx(f, 13, false, QStringLiteral("Microsoft YaHei UI"));
    return f;
  }();
  return font;
}

const QFont& DeskTitleFont() {
  static const QFont font = [] {
    QFont f;
    CreateFontPx(f, 14, false, QStringLiteral("Microsoft YaHei UI"));
    return f;
  }();
  return font;
}

CDeskView::CDeskView(qm::DeskViewerSettings settings) : link_(std::move(settings)) {
  status_ = QString::fromUtf8(qm::kDeskTextConnecting);
  // Qt no longer clears the background before a paint, so painting has to cover every pixel of the
  // window.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, Qt would deliver moves only while a button is held.
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  setProperty(kCommandIdProperty, kDeskViewId);
  GetMessageMap();
}

CDeskView::~CDeskView() {
  handle_.Release();
  // The owner disconnects first; this only makes sure no thread outlives the window.
  link_.Disconnect();
}

void CDeskView::GetMessageMap() {
  // Every message of this window arrives through Qt's event functions (see event()); nothing to connect.
}

bool CDeskView::Create(QWidget* parent) {
  DeskTextFont();
  DeskTitleFont();
  setParent(parent);
  setGeometry(0, 0, 10, 10);
  hide();
  return true;
}

bool CDeskView::Connect(const QString& peer, const QString& code, const QString& name, QString& error) {
  // The empty reason makes this a quiet close: the window is not hidden and the parent gets no
  // closed notice for the connection being replaced.
  Disconnect(QString());
  peerName_ = name;
  status_ = QString::fromUtf8(qm::kDeskTextConnecting);
  // Notices still queued from the old connection carry the old number: after 3 becomes 4, a late
  // frame with 3 fails the handlers' comparison.
  ++serial_;
  // The callback captures the handle and serial by value instead of this, because it runs on the
  // connect worker and must not touch the widget from there.
  const WindowHandle h = handle_.Get();
  const intptr_t serial = serial_;
  std::string why;
  if (!link_.BeginConnect(peer.toStdString(), code.toStdString(),
                          [h, serial] { PostAppMessage(h, WM_APP_DESK_CONNECTED, serial); }, why)) {
    error = QString::fromStdString(why);
    update();
    return false;
  }
  // Setting this after BeginConnect is early enough: the completion is only posted, so its handler
  // cannot run until control returns to the event loop.
  connecting_ = true;
  LayoutToolbar(width());
  update();
  return true;
}

void CDeskView::OnDeskConnected(intptr_t serial) {
  // Closing during an attempt leaves the serial unchanged, so the connecting flag is what rejects
  // a completion that arrives after a cancel.
  if (serial != serial_ || !connecting_) return;
  connecting_ = false;
  std::string why;
  if (!link_.FinishConnect(why)) {
    Close(QString::fromStdString(why), kDeskClosedConnectFailed);
    return;
  }
  version2_ = link_.Version2();
  connected_ = true;
  hasPicture_ = noDesktop_ = false;
  // Control starts switched off on each new connection, whereas the chosen quality is kept and
  // sent again below.
  controlMode_ = false;
  status_ = QString::fromUtf8(qm::kDeskTextWaiting);
  connectTickMs_ = NowMs();
  LayoutToolbar(width());
  if (timerId_) killTimer(timerId_);
  timerId_ = startTimer(1000);
  const WindowHandle h = handle_.Get();
  qm::DeskViewerNotices n;
  n.windowExists = [h] { return IsWindow(h); };
  n.updateReady = [h, serial] { return PostAppMessage(h, WM_APP_DESK_FRAME, serial); };
  n.status = [h, serial](const std::string& text) {
    // The text travels as a QString owned by the message, since the handler runs later, after the
    // callback's argument may be gone.
    return PostAppMessage(h, WM_APP_DESK_STATUS, serial, std::make_unique<QString>(QString::fromStdString(text)));
  };
  n.closed = [h, serial](const std::string& text) {
    return PostAppMessage(h, WM_APP_DESK_CLOSED, serial, std::make_unique<QString>(QString::fromStdString(text)));
  };
  link_.Start(std::move(n));
  SendQuality(quality_);
  update();
  if (parentWidget()) PostAppMessage(HandleOf(parentWidget()), WM_APP_DESK_OPENED, 0);
}

void CDeskView::Disconnect(const QString& reason) { Close(reason, 0); }

// Shared by user disconnects, failed connects and closure by the peer. It does not change the
// serial, so handlers that must stay quiet afterwards also test the connected or connecting flag.
void CDeskView::Close(const QString& reason, intptr_t notice) {
  link_.Disconnect();
  connected_ = false;
  connecting_ = false;
  hasPicture_ = noDesktop_ = false;
  if (timerId_) {
    killTimer(timerId_);
    timerId_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(frameLock_);
    frame_ = qm::DeskFrame{};
  }
  update();
  if (reason.isEmpty()) return;
  // Stored before posting, because the notice has no payload and the parent reads the reason from
  // here.
  closeReason_ = reason;
  hide();
  if (parentWidget()) PostAppMessage(HandleOf(parentWidget()), WM_APP_DESK_CLOSED, notice);
}

void CDeskView::SendQuality(int preset) { link_.SendQuality(preset); }
void CDeskView::SendMouseMove(double xFraction, double yFraction) { link_.SendMouseMove(xFraction, yFraction); }
void CDeskView::SendMouseButton(int button, bool down) { link_.SendMouseButton(button, down); }
void CDeskView::SendKey(int virtualKey, bool down) { link_.SendKey(virtualKey, down); }

void CDeskView::OnDeskFrame(intptr_t serial) {
  if (serial != serial_ || !connected_) return;
  if (!link_.TakeUpdate(incoming_)) return;
  if (incoming_.noDesktop) {
    OnNoDesktop();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(frameLock_);
    // Swapping avoids copying the pixels and hands the old frame's storage back to the reused
    // buffer, so the lock is held only briefly.
    std::swap(frame_, incoming_.frame);
    hasPicture_ = true;
  }
  // Only the area below the toolbar is repainted. The clamp matters while the window is tiny: at
  // the initial height of 10 with a toolbar of 30 it gives 0, not -20.
  update(0, toolbarHeight_, width(), std::max(0, height() - toolbarHeight_));
}

void CDeskView::OnDeskClosed(intptr_t serial, const QString* reason) {
  // After a local close the flag is already false, so a queued peer closure does not notify the
  // parent a second time.
  if (serial != serial_ || !connected_) return;
  Disconnect(reason ? *reason : QString::fromUtf8(qm::kDeskTextPeerGone));
}

void CDeskView::OnDeskStatus(intptr_t serial, const QString* text) {
  if (serial != serial_ || !text) return;
  status_ = *text;
  update();
}

// The connection and its timer keep running; only the picture is dropped, so the last screen does
// not linger.
void CDeskView::OnNoDesktop() {
  noDesktop_ = true;
  {
    std::lock_guard<std::mutex> lock(frameLock_);
    hasPicture_ = false;
    frame_ = qm::DeskFrame{};
  }
  update();
}

void CDeskView::customEvent(QEvent* event) {
  // Any custom event posted to this widget lands here, and those of another type are ignored.
  auto* app = dynamic_cast<AppEvent*>(event);
  if (!app) return;
  switch (app->Message()) {
    case WM_APP_DESK_CONNECTED:
      OnDeskConnected(app->WParam());
      break;
    case WM_APP_DESK_FRAME:
      OnDeskFrame(app->WParam());
      break;
    case WM_APP_DESK_CLOSED:
      OnDeskClosed(app->WParam(), app->Payload<QString>());
      break;
    case WM_APP_DESK_STATUS:
      OnDeskStatus(app->WParam(), app->Payload<QString>());
      break;
    default:
      break;
  }
}

bool CDeskView::event(QEvent* event) {
  // Tab and Backtab belong to the member while controlling, not to the focus chain.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      // Called directly because QWidget::event would use the key to move the focus. Releases need
      // no such detour and take the normal route.
      keyPressEvent(key);
      return true;
    }
  }
  return QWidget::event(event);
}

void CDeskView::mouseMoveEvent(QMouseEvent* event) {
  QPoint p = event->position().toPoint();
  // A move has no changed button, so the held set is read here; press and release ask for the one
  // button that changed.
  OnMouseMove(p.x(), p.y(), event->buttons() & Qt::LeftButton);
}

void CDeskView::mousePressEvent(QMouseEvent* event) {
  QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton) OnLButtonDown(p.x(), p.y());
  if (event->button() == Qt::RightButton) OnRButtonDown(p.x(), p.y());
}

void CDeskView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) OnLButtonUp();
  if (event->button() == Qt::RightButton) OnRButtonUp();
}

void CDeskView::wheelEvent(QWheelEvent* event) {
  // Qt reports eighths of a degree, so a common 15-degree notch arrives as 120; the value is
  // passed on unscaled.
  OnMouseWheel(event->angleDelta().y());
  event->accept();
}

void CDeskView::keyPressEvent(QKeyEvent* event) {
  // Auto-repeated presses are passed on too, so a held key produces repeated downs and a single
  // up.
  OnKeyDown(QtKeyToVirtualKey(event->key(), event->modifiers()));
  event->accept();
}

void CDeskView::keyReleaseEvent(QKeyEvent* event) {
  // The window system repeats a held key as presses only; a repeat's release is not a release.
  if (!event->isAutoRepeat()) OnKeyUp(QtKeyToVirtualKey(event->key(), event->modifiers()));
  event->accept();
}

void CDeskView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CDeskView::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timerId_) OnTimer();
}
