// The embedded desktop viewer: shows a member's screen below a toolbar (title, quality, control toggle, close) with
// a status bar, and in control mode forwards the pointer, wheel and keys to the member.
#pragma once
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <mutex>

#include "ui/rect.h"
#include "ui/window_handles.h"
#include "desk/desk_viewer_link.h"

// Posted to the viewer by its receive thread and its connect worker (wParam: the connection's serial). To the
// parent: WM_APP_DESK_CLOSED without a payload when the viewer closed itself with a reason (wParam
// kDeskClosedConnectFailed when its connect failed, the reason then being the error), WM_APP_DESK_OPENED when a
// connect succeeded.
constexpr int WM_APP_DESK_FRAME = WM_APP + 0x12;
constexpr int WM_APP_DESK_STATUS = WM_APP + 0x13;
constexpr int WM_APP_DESK_CLOSED = WM_APP + 0x15;
constexpr int WM_APP_DESK_CONNECTED = WM_APP + 0x16;
constexpr int WM_APP_DESK_OPENED = WM_APP + 0x17;
inline constexpr intptr_t kDeskClosedConnectFailed = 1;

inline constexpr int kDeskViewId = 1230;
inline constexpr const char* kDeskTextClosedByUser = "已断开";

class CDeskView : public QWidget {
 public:
  explicit CDeskView(qm::DeskViewerSettings settings = {});
  ~CDeskView() override;

  // Makes the fonts and becomes a hidden child of the parent with id 1230.
  bool Create(QWidget* parent);
  // Starts connecting and returns at once: the window stays responsive, shows "正在连接…", and close or Escape
  // cancel. False, with the error, only when the peer is no address; every later outcome reaches the parent.
  bool Connect(const QString& peer, const QString& code, const QString& name, QString& error);
  // Port and time-outs of the next connection (tests).
  void SetLinkSettings(const qm::DeskViewerSettings& settings) { link_.SetSettings(settings); }
  void Disconnect(const QString& reason);

  // Draws the whole window into the painter (also used for snapshots).
  void Paint(QPainter& painter, const Rect& client);
  Rect ImageRect() const;
  void LayoutToolbar(int width);

  void SendQuality(int preset);
  void SendMouseMove(double xFraction, double yFraction);
  void SendMouseButton(int button, bool down);
  void SendKey(int virtualKey, bool down);

  // Handlers, called from Qt's event functions.
  void OnPaint();
  void OnMouseMove(int x, int y, bool leftHeld);
  void OnMouseWheel(int delta);
  void OnLButtonDown(int x, int y);
  void OnLButtonUp();
  void OnRButtonDown(int x, int y);
  void OnRButtonUp();
  void OnKeyDown(int virtualKey);
  void OnKeyUp(int virtualKey);
  void OnSize(int width, int height);
  void OnTimer();
  void OnDeskConnected(intptr_t serial);
  void OnDeskFrame(intptr_t serial);
  void OnDeskClosed(intptr_t serial, const QString* reason);
  void OnDeskStatus(intptr_t serial, const QString* text);
  void OnNoDesktop();

  // State, read by the owner and tests.
  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  bool version2() const { return version2_; }
  bool hasPicture() const { return hasPicture_; }
  bool noDesktop() const { return noDesktop_; }
  bool controlMode() const { return controlMode_; }
  int quality() const { return quality_; }
  int hoverIndex() const { return hoverIndex_; }
  const QString& status() const { return status_; }
  const QString& closeReason() const { return closeReason_; }
  const QString& peerName() const { return peerName_; }
  const qm::DeskFrame& frame() const { return frame_; }
  Rect closeRect() const { return closeRect_; }
  Rect controlRect() const { return controlRect_; }
  Rect qualityRect(int i) const { return qualityRects_[i]; }
  int toolbarHeight() const { return toolbarHeight_; }
  int statusHeight() const { return statusHeight_; }
  WindowHandle Handle() const { return handle_.Get(); }
  const qm::DeskViewerLink& link() const { return link_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void customEvent(QEvent* event) override;

 private:
  void GetMessageMap();
  int HitTest(int x, int y) const;
  bool Fractions(int x, int y, double& fx, double& fy) const;
  void UpdateCursor();
  void Close(const QString& reason, intptr_t notice);

  ScopedWindowHandle handle_{this};
  qm::DeskViewerLink link_;
  bool connected_ = false;
  bool connecting_ = false;
  bool version2_ = false;
  std::mutex frameLock_;
  qm::DeskFrame frame_;
  qm::DeskUpdate incoming_;  // reused buffer for the link's updates
  bool hasPicture_ = false;
  bool noDesktop_ = false;
  QString peerName_;
  QString closeReason_;
  QString status_;
  int toolbarHeight_ = 30;
  int statusHeight_ = 18;
  Rect closeRect_, controlRect_, qualityRects_[3];
  bool closeHover_ = false;
  int hoverIndex_ = -1;
  int quality_ = 1;
  bool controlMode_ = false;
  uint64_t connectTickMs_ = 0;
  int timerId_ = 0;
  intptr_t serial_ = 0;  // connection count; notices of an older connection are dropped
};

// The viewer's fonts: 13 and 14 pixels, made once.
const QFont& DeskTextFont();
const QFont& DeskTitleFont();
