// CMainFrame facet: the notification-area icon with its tooltip, balloons and menu, showing and hiding the
// console, closing to the tray, and the ways out: quitting, leaving the background service, installing or
// restarting it.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaObject>

#include "backend/installer/elevation.h"
#include "console/app/tray_log.h"
#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/service_stop.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr int kBalloonTimeoutMs = 4000;

}  // namespace

// An icon supplied through the options is used without taking ownership; otherwise one is created
// on first use and kept for the life of the window.
TrayIcon& CMainFrame::Tray() {
  if (m_options.tray) return *m_options.tray;
  if (!m_ownTray) m_ownTray = std::make_unique<QtTrayIcon>();
  return *m_ownTray;
}

// Does nothing when the icon is already added. A failure leaves m_trayAdded false, which makes
// OnClose quit instead of hiding a window that could not be brought back from the tray.
void CMainFrame::AddTrayIcon() {
  if (m_trayAdded) return;
  unsigned long error = 0;
  const WindowHandle window = Handle();
  // The callback captures the window handle rather than this, and only posts a message; the click
  // is handled later from the window's own queue.
  const bool added = Tray().Add(U("Quelmora 组网"), [window](int mouse) {
    PostAppMessage(window, WM_APP_TRAY_NOTIFY, mouse);
  }, error);
  if (added) {
    AppendTrayLog(U("托盘图标注册成功"));
    m_trayAdded = true;
    // A new icon has no tip yet. Clearing the remembered text stops UpdateTrayTip from skipping an
    // unchanged address, and m_trayAdded must already be true or it would return at once.
    m_trayTip.clear();
    UpdateTrayTip();
    return;
  }
  AppendTrayLog(QString::asprintf("托盘图标注册失败，error=%lu", error));
  AppendLog(U("[警告] 托盘图标创建失败，可能被系统设置或安全软件拦下"), false);
}

void CMainFrame::RemoveTrayIcon() {
  if (!m_trayAdded) return;
  Tray().Remove();
  m_trayAdded = false;
}

void CMainFrame::OnTaskbarCreated() {
  AppendTrayLog(U("收到 TaskbarCreated，重新注册托盘图标"));
  if (m_trayAdded) Tray().Remove();
  // Cleared even if it was false already, since AddTrayIcon returns early while the flag is set.
  m_trayAdded = false;
  AddTrayIcon();
}

// A session whose panel starts after the console, or a panel that restarts, is the shell's restart here: the icon
// is added when a host appears and added again when another one takes over. While no host runs the icon stays
// counted as added, so closing still hides to the tray that comes back.
void CMainFrame::WatchTrayHost() {
  // Once quitting has begun the icon has been removed, and a panel restart must not bring it back.
  if (m_quitting) return;
  const unsigned long host = Tray().HostId();
  if (host == m_trayHost) return;
  // Recorded before the zero check, so a host that vanishes and returns with the same id is still
  // noticed: 41, 0, 41 registers the icon again, while 41, 41 does nothing.
  m_trayHost = host;
  if (host == 0) return;
  if (m_trayAdded)
    OnTaskbarCreated();
  else
    AddTrayIcon();
}

// Called on every status tick; the comparison with the last text keeps it from touching the icon
// unless the address changed.
void CMainFrame::UpdateTrayTip() {
  if (!m_trayAdded) return;
  const QString ip = LocalVirtualIp();
  QString tip = ip.isEmpty() ? U("Quelmora · 未入网") : U("Quelmora · ") + ip;
  // Cut before the comparison, so that m_trayTip holds exactly the text that was set.
  tip.truncate(127);
  if (tip == m_trayTip) return;
  m_trayTip = tip;
  Tray().SetTip(tip);
}

void CMainFrame::ShowBalloon(const QString& title, const QString& text) {
  if (!m_trayAdded) return;
  Tray().ShowBalloon(title.left(63), text.left(255), kBalloonTimeoutMs);
}

void CMainFrame::OnTrayNotify(int mouseMessage) {
  switch (mouseMessage) {
    case kTrayContextMenu:
    case kTrayRightButtonUp:
      ShowTrayMenu();
      break;
    case kTrayLeftButtonUp:
    case kTrayLeftButtonDoubleClick:
      ShowConsole();
      break;
    default:
      break;
  }
}

// Built afresh for each opening, so it follows the current state: the join entry gives way to the
// address once there is one, the install entry appears only outside service mode, and the restart
// entry only when the service's pipe is lost.
std::vector<TrayMenuItem> CMainFrame::BuildTrayMenu() const {
  std::vector<TrayMenuItem> items;
  items.push_back({kIdTrayConsole, U("控制台"), true, true, false});
  const QString ip = LocalVirtualIp();
  if (!ip.isEmpty())
    items.push_back({kIdTrayInfo, U("本机 IP  ") + ip, false, false, false});
  else
    items.push_back({kIdTrayJoinNetwork, U("加入网络"), true, false, false});
  items.push_back({kIdTrayHideConsole, U("隐藏控制台"), true, false, false});
  items.push_back({kIdTrayReceivedFiles, U("已接收文件"), true, false, false});
  if (!m_backend->IsServiceMode())
    items.push_back({kIdTrayInstallService, U("安装后台服务（开机自启）"), true, false, true});
  if (m_backend->IsServiceMode() && m_backend->IsPipeLost())
    items.push_back({kIdTrayRestartService, U("重启后台服务"), true, false, true});
  items.push_back({kIdTrayExitService, U("退出服务"), true, false, true});
  return items;
}

void CMainFrame::ShowTrayMenu() {
  const std::vector<TrayMenuItem> items = BuildTrayMenu();
  raise();
  activateWindow();
  const int id = Tray().TrackMenu(this, items);
  // Zero stands for no choice, so nothing is dispatched.
  if (id != 0) OnTrayCommand(id);
}

void CMainFrame::OnTrayCommand(int id) {
  switch (id) {
    case kIdTrayConsole: ShowConsole(); break;
    case kIdTrayJoinNetwork: OnTrayJoinNetwork(); break;
    case kIdTrayHideConsole: hide(); break;
    case kIdTrayReceivedFiles: OnTrayReceivedFiles(); break;
    case kIdTrayExitService: OnExitService(); break;
    case kIdTrayInstallService: OnInstallService(); break;
    case kIdTrayRestartService: OnRestartService(); break;
    // The address entry, kIdTrayInfo, has no case of its own and ends here without effect.
    default: break;
  }
}

void CMainFrame::OnTrayJoinNetwork() {
  ShowConsole();
  OnJoinNetwork();
}

// An active conference window takes precedence: it is brought forward and the main window is left
// as it is. Otherwise the main window is restored, made topmost again if that is set, and raised.
void CMainFrame::ShowConsole() {
  if (m_confWnd && m_confWnd->IsActive()) {
    QWidget* conf = m_confWnd;
    if (conf->isMinimized()) conf->showNormal();
    else conf->show();
    conf->raise();
    conf->activateWindow();
    return;
  }
  if (isHidden() || isMinimized()) {
    // Painting is held back until the saved placement is applied, so the window is not drawn first
    // at its old position; repaint then draws it at once.
    setUpdatesEnabled(false);
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    RestorePlacement();
    setUpdatesEnabled(true);
    repaint();
  }
  // Changing the flag hides the window: it is shown again at once.
  if (m_topmost && !(windowFlags() & Qt::WindowStaysOnTopHint)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
  }
  raise();
  activateWindow();
  update();
}

// Closing means quitting only when a quit is under way or there is no tray icon to return from. In
// the other case the event is refused and the window just hides.
void CMainFrame::OnClose(QCloseEvent* event) {
  if (m_quitting || !m_trayAdded) {
    event->accept();
    QCoreApplication::quit();
    return;
  }
  event->ignore();
  // Saved while the window is still shown; ShowConsole applies a placement again when it reopens
  // the hidden window.
  SaveWindowPlacement();
  hide();
  ShowBalloon(U("Quelmora 已缩到托盘"),
              U("程序仍在后台运行。若任务栏看不到图标，点一下 ^ 展开隐藏图标，可把图标拖到任务栏常显。"));
}

// The flag comes first so that OnClose accepts the close and WatchTrayHost does not add the icon
// again. The close is queued and runs after the calling menu or dialog code has returned.
void CMainFrame::QuitNow() {
  m_quitting = true;
  RemoveTrayIcon();
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::OnExitService() {
  if (!m_backend->IsServiceMode()) {
    QuitNow();  // a local engine stops in the teardown
    return;
  }
  const SideBoxResult answer =
      m_prompter->MessageBox(this, U("退出服务会停止后台服务，本机所有隧道立即断开。\n确定退出？"), U("退出服务"),
                             SideBoxIcon::Question, SideBoxButtons::YesNo);
  if (answer != SideBoxResult::Yes) return;
  // The service must be down before the console leaves. If stopping fails, the console stays open
  // with its icon, so the user can try again.
  if (!StopBackgroundService(m_options.serviceStopLooks, m_options.serviceStopPauseMs)) {
    m_prompter->MessageBox(this, U("后台服务未能停止，可能权限不足。\n可手动执行：systemctl stop quelmora.service"),
                           U("退出服务"), SideBoxIcon::Error, SideBoxButtons::Ok);
    return;
  }
  m_backend->StopLocalEngine();  // no node in this mode; the mode becomes None
  QuitNow();
}

// A function in the options replaces the real elevated start. Callers treat false as authorization
// not given and change nothing.
bool CMainFrame::Relaunch(const QString& arguments) {
  if (m_options.relaunchElevated) return m_options.relaunchElevated(arguments);
  return installer::RelaunchElevated(arguments.toStdString());
}

void CMainFrame::OnRestartService() {
  if (!Relaunch(QStringLiteral("--start-service --elevated"))) {
    m_prompter->MessageBox(this, U("未获得管理员授权，后台服务没有启动。"), U("重启后台服务"),
                           SideBoxIcon::Warning, SideBoxButtons::Ok);
    return;
  }
  // Success here means only that the start was requested. The actual recovery is noticed by
  // OnTimer, through its reconnect attempts while the pipe is lost.
  AppendLog(U("已请求重启后台服务，等待管道恢复…"), false);
}

void CMainFrame::OnInstallService() {
  const SideBoxResult answer = m_prompter->MessageBox(
      this,
      U("安装后台服务后，桌面端只作为界面附着在服务上：开机自动联网、关闭窗口也不断网，本机引擎（如果正在跑）会被接管。"
        "\n\n现在安装吗？（需要一次管理员授权）"),
      U("安装后台服务"), SideBoxIcon::Question, SideBoxButtons::YesNo);
  if (answer != SideBoxResult::Yes) return;
  if (!Relaunch(QStringLiteral("--install-service --elevated"))) {
    m_prompter->MessageBox(this, U("未获得管理员授权，后台服务没有安装。"), U("安装后台服务"),
                           SideBoxIcon::Warning, SideBoxButtons::Ok);
    return;
  }
  // Reached only after the elevated installer was started; a refusal returns above and leaves this
  // console and its engine running.
  QuitNow();
}

void CMainFrame::OnTrayReceivedFiles() {
  ShowConsole();
  OpenFileShare();
}
