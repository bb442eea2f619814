// CMainFrame facet: the object, the window's creation with its controls, the page switch and the teardown.
#include "console/mainwnd/main_frame.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <filesystem>
#include <system_error>

#include "ui/colorref.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "console/update/update_worker.h"
#include "desk/desk_code.h"
#include "platform/known_folders.h"
#include "quelmora.h"
#include "services/nas/nas_server.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

qm::DeskServerSettings DeskSettingsFor(MainFrameOptions& options,
                                       const std::shared_ptr<qm::DeskMemberAddresses>& members, WindowHandle window) {
  qm::DeskServerSettings settings = options.deskServer;
  if (!settings.isMember) settings.isMember = qm::DeskMemberAddresses::Checker(members);
  std::function<void()> also = settings.onCodeReplaced;
  settings.onCodeReplaced = [window, also] {
    PostAppMessage(window, WM_APP_DESK_CODE_REPLACED, 0);
    if (also) also();
  };
  return settings;
}

void SetupEdit(QLineEdit& edit, QWidget* parent, int id, const QFont& font, int limit, bool readOnly) {
  edit.setParent(parent);
  edit.setProperty(kCommandIdProperty, id);
  edit.setFont(font);
  if (limit > 0) edit.setMaxLength(limit);
  edit.setReadOnly(readOnly);
  edit.setFrame(false);
  // Without a frame the text would touch the box's edge.
  edit.setTextMargins(ScaleDpi(6), 0, ScaleDpi(6), 0);
  edit.setGeometry(0, 0, 10, 10);
  edit.show();
}

SidePrompter* PrompterFor(const MainFrameOptions& options, std::unique_ptr<SidePrompter>& own) {
  if (options.prompter) return options.prompter;
  own = std::make_unique<QtSidePrompter>();
  return own.get();
}

DesktopShell* ShellFor(const MainFrameOptions& options, std::unique_ptr<DesktopShell>& own) {
  if (options.shell) return options.shell;
  own = std::make_unique<XdgDesktopShell>();
  return own.get();
}

}  // namespace

CMainFrame::CMainFrame(MainFrameOptions options)
    : QWidget(nullptr),
      m_handle(this),
      m_options(std::move(options)),
      m_prompter(PrompterFor(m_options, m_ownPrompter)),
      m_shell(ShellFor(m_options, m_ownShell)),
      m_fileShareWnd(m_prompter, m_shell),
      m_nasCreateWnd(m_prompter, m_shell),
      m_backend(std::make_shared<ServiceBackend>()),
      m_deskMembers(std::make_shared<qm::DeskMemberAddresses>()),
      m_deskServer(DeskSettingsFor(m_options, m_deskMembers, m_handle.Get())) {}

CMainFrame::~CMainFrame() {
  OnDestroy();
  // A node still held (the teardown did not run to its end) is stopped and destroyed here.
  if (m_backend) m_backend->StopLocalEngine();
}

bool CMainFrame::PreCreateWindow() {
  setWindowTitle(QStringLiteral("Quelmora"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  return true;
}

int CMainFrame::Create() {
  if (m_created) return 0;
  if (!PreCreateWindow()) return -1;
  return OnCreate();
}

bool CMainFrame::Create(const QString& title, int x, int y, int width, int height) {
  if (!PreCreateWindow()) return false;
  setWindowTitle(title);
  setGeometry(x, y, width, height);
  return m_created || OnCreate() == 0;
}

void CMainFrame::OnShowConsoleRequest() { ShowConsole(); }

void CMainFrame::closeEvent(QCloseEvent* event) { OnClose(event); }

void CMainFrame::showEvent(QShowEvent* event) {
  m_shownOnce = true;
  QWidget::showEvent(event);
}

int CMainFrame::OnCreate() {
  m_created = true;
  // The title bar and the task switcher show the console's own icon, as the tray does.
  setWindowIcon(ConsoleIcon());
  // Screen DPI, at least 96; the header metrics scale once.
  int dpi = SystemScreenDpi();
  if (dpi < 96) dpi = 96;
  SetScreenDpi(dpi);
  m_headerHeight = kHeaderHeight * dpi / 96;
  m_navButtonWidth = kNavButtonWidth * dpi / 96;
  m_navButtonHeight = kNavButtonHeight * dpi / 96;

  CreateClearTypeFont(m_titleFont, -MulDiv(17, dpi, 72), 700, kUiFaceName);
  CreateUiFont(m_headingFont, 15, true, kUiFaceName);
  CreateUiFont(m_textFont, 10, false, kUiFaceName);
  CreateUiFont(m_smallFont, 9, false, kUiFaceName);
  CreateUiFont(m_logFont, 10, false, kMonoFaceName);

  m_bgBrush = QBrush(ToQColor(PickThemeColor(0x19130F, 0xFBF8F6)));
  m_panelBrush = QBrush(ToQColor(PickThemeColor(0x231B16, 0xFFFFFF)));

  CreateControls();
  ApplyDarkCaption(this, true, 0x19130F);

  LoadJoinToken();
  LoadLastNetwork();
  LoadDesktopSettings();
  SetTheme(m_lightTheme, false);

  m_deskCode = QString::fromStdString(qm::LoadDeskCode());
  m_deskServer.Start();

  platform::MakePrivateFolders(platform::AppDataDir() / "Quelmora");  // an existing folder is fine

  // Every engine log line of this process reaches the window through its handle; a line logged after the window
  // is gone finds no handle and is dropped by the sink. The console holds one engine, so this one sink serves the
  // in-process node and the services the console runs itself (the NAS server) alike.
  qm_set_log(PostEngineLogLine, reinterpret_cast<void*>(Handle()));

  if (m_backend->SelectMode()) {
    m_nodeAddress = m_backend->Address();
    m_backendReady = true;
    AppendLog(m_backend->IsServiceMode() ? U("已连接后台服务（开机自启，关闭窗口也保持在线）")
                                         : U("[警告] 本机引擎模式：退出界面即断网，仅建议排障时临时使用"),
              false);
  } else {
    AppendLog(U("[错误] 引擎初始化失败：") + m_backend->LastError(), false);
  }

  m_statusTimer = startTimer(kStatusTimerPeriodMs);
  ShowPage(kPageDesktop);
  RefreshStatus();
  PublishWorkerState();
  ConnectFileCommands();
  ConnectNasCommands();
  ConnectFeedCommands();
  ConnectAvatarCommands();
  ConnectUpdateCommands();
  LoadNasConfig();
  m_trayHost = Tray().HostId();
  AddTrayIcon();
  return 0;
}

void CMainFrame::CreateControls() {
  const Rect initial(0, 0, 10, 10);
  static const char* const kNavTexts[5] = {"桌面", "网络", "设置", "关于", "置顶"};
  static const int kNavIds[5] = {kIdNavDesktop, kIdNavNetwork, kIdNavSettings, kIdNavAbout, kIdTogglePin};
  for (int i = 0; i < 5; ++i) {
    m_navButtons[i].Create(U(kNavTexts[i]), initial, this, kNavIds[i]);
    m_navButtons[i].SetIcon(i, kNavTexts[i]);
  }
  static const char* const kTileLabels[6] = {"桌面控制", "远程桌面", "远程关机", "文件共享", "NAS 服务", "发起会议"};
  static const int kTileIds[6] = {kIdViewDesktop, kIdRemoteDesktop, kIdRemoteShutdown,
                                  kIdRemoteFileShare, kIdNasTile, kIdStartConference};
  static const int kTileIcons[6] = {0, 5, 6, 7, 9, 10};
  for (int i = 0; i < 6; ++i) {
    m_tiles[i].Create(QString(), initial, this, kTileIds[i]);
    m_tiles[i].SetIcon(kTileIcons[i], kTileLabels[i]);
  }

  m_memberList.Create(initial, this, kIdMemberList);
  m_memberList.SetupColumns();
  m_memberList.setFont(m_textFont);
  const int avatar = MulDiv(22, ScreenDpi(), 96);
  m_avatarImages.cx = avatar;
  m_avatarImages.cy = avatar;
  m_memberList.SetImageList(&m_avatarImages);

  m_networkList.Create(initial, this, kIdNetworkList);
  m_networkList.setFont(m_textFont);

  m_logEdit.setParent(this);
  m_logEdit.setProperty(kCommandIdProperty, kIdLogEdit);
  m_logEdit.setReadOnly(true);
  m_logEdit.setFont(m_logFont);
  m_logEdit.setUndoRedoEnabled(false);
  m_logEdit.setFrameShape(QFrame::NoFrame);
  m_logEdit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  m_logEdit.setGeometry(initial.ToQRect());
  m_logEdit.show();

  m_chatList.Create(initial, this, kIdChatList);

  SetupEdit(m_broadcastEdit, this, kIdBroadcastEdit, m_textFont, 500, false);
  SetupEdit(m_receiveDirEdit, this, kIdReceiveDirEdit, m_textFont, 0, false);
  SetupEdit(m_nameEdit, this, kIdNameEdit, m_textFont, 24, true);
  SetupEdit(m_rdpPortEdit, this, kIdRdpPortEdit, m_textFont, 0, true);
  m_rdpPortEdit.setText(QStringLiteral("19973"));

  struct FlatSpec {
    CFlatButton* button;
    int id;
    const char* text;
    int style;
  };
  const FlatSpec flats[] = {
      {&m_disconnectButton, kIdDisconnect, "断开连接", CFlatButton::kDanger},
      {&m_connectButton, kIdConnect, "启动连接", CFlatButton::kNormal},
      {&m_pingButton, kIdPing, "测试延迟", CFlatButton::kNormal},
      {&m_updateButton, kIdCheckUpdate, "检查更新", CFlatButton::kNormal},
      {&m_joinButton, kIdJoinButton, "加入网络", CFlatButton::kPrimary},
      {&m_sendButton, kIdSend, "发送", CFlatButton::kPrimary},
      {&m_browseButton, kIdBrowse, "浏览", CFlatButton::kNormal},
      {&m_renameButton, kIdRename, "修改", CFlatButton::kNormal},
      {&m_darkButton, kIdDarkTheme, "深色", CFlatButton::kNormal},
      {&m_lightButton, kIdLightTheme, "浅色", CFlatButton::kNormal},
      {&m_saveSettingsButton, kIdSaveSettings, "保存设置", CFlatButton::kPrimary},
      {&m_autoStartButton, kIdAutoStart, "开机自动启动：关", CFlatButton::kNormal},
      {&m_rdpFullscreenButton, kIdRdpFullscreen, "全屏启动：关", CFlatButton::kNormal},
      {&m_webConsoleButton, kIdWebConsole, "访问控制台", CFlatButton::kNormal},
      {&m_regenerateCodeButton, kIdRegenerateCode, "重新生成", CFlatButton::kNormal},
      {&m_refreshButton, kIdRefreshMembers, "刷新", CFlatButton::kNormal},
  };
  for (const FlatSpec& f : flats) {
    f.button->Create(U(f.text), initial, this, f.id);
    f.button->SetStyle(f.style);
    f.button->setFont(m_textFont);
  }

  SetupEdit(m_confCodeEdit, this, kIdConfCodeEdit, m_textFont, 4, false);
  m_confCodeEdit.setAlignment(Qt::AlignCenter);
  m_confCodeEdit.setInputMask(QString());
  m_confCodeEdit.setValidator(nullptr);
  // Digits only, as a number edit takes them.
  QObject::connect(&m_confCodeEdit, &QLineEdit::textEdited, &m_confCodeEdit, [this](const QString& text) {
    QString digits;
    for (QChar c : text)
      if (c.isDigit()) digits.append(c);
    if (digits != text) m_confCodeEdit.setText(digits);
  });
  m_joinConfButton.Create(U("加入会议"), initial, this, kIdJoinConference);
  m_joinConfButton.SetStyle(CFlatButton::kNormal);
  m_joinConfButton.setFont(m_smallFont);

  m_deskView.Create(this);

  ApplyControlTheme();

  // The navigation commands and the network selection; the other commands are connected by their own facets.
  for (int i = 0; i < 4; ++i)
    QObject::connect(&m_navButtons[i], &QPushButton::clicked, this, [this, i] { ShowPage(i); });
  QObject::connect(&m_networkList, &COwnerDrawList::selectionChanged, this, [this](int index) {
    m_selectedNetwork = index;
    m_statusJson.clear();
    RefreshStatus();
    PublishWorkerState();
  });
  ConnectPageCommands();
  ConnectDeskCommands();
  ConnectNetworkCommands();
}

// Edits (read-only ones too) take the edit colours, lists the panel colours.
void CMainFrame::ApplyControlTheme() {
  const QColor editText = ToQColor(PickThemeColor(0xEBE7E5, 0x37291F));
  const QColor editBg = ToQColor(PickThemeColor(0x2B211B, 0xF8F2ED));
  QLineEdit* edits[] = {&m_broadcastEdit, &m_nameEdit, &m_receiveDirEdit, &m_rdpPortEdit, &m_confCodeEdit};
  for (QLineEdit* e : edits) {
    QPalette p = e->palette();
    p.setColor(QPalette::Text, editText);
    p.setColor(QPalette::Base, editBg);
    e->setPalette(p);
  }
  QPalette log = m_logEdit.palette();
  log.setColor(QPalette::Text, editText);
  log.setColor(QPalette::Base, editBg);
  m_logEdit.setPalette(log);
  m_bgBrush = QBrush(ToQColor(PickThemeColor(0x19130F, 0xFBF8F6)));
  m_panelBrush = QBrush(ToQColor(PickThemeColor(0x231B16, 0xFFFFFF)));
  m_memberList.SetBkColor(ThemeWindowBg());
  m_memberList.SetTextBkColor(ThemePanelBg());
  m_memberList.SetTextColor(ThemeText());
}

void CMainFrame::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  // Nothing reaches the window from another thread from here on: posts to the handle fail and free their payload.
  m_handle.Release();
  if (m_statusTimer) killTimer(m_statusTimer);
  m_statusTimer = 0;
  if (m_upgradeTimer) killTimer(m_upgradeTimer);
  m_upgradeTimer = 0;
  RemoveTrayIcon();
  SaveWindowPlacement();
  if (m_deskView.parentWidget() == this) m_deskView.Disconnect(QString());
  // Workers hold the backend by shared ownership and only the handle of the window: the wait is bounded, and one
  // still running afterwards finishes on that shared state.
  // A file send of the in-process engine would run to the end of its file: it is cut (its receiver drops the part
  // it got), so its worker ends within the bound.
  m_backend->CancelFileSends();
  // An update download would be let go at the bound and die with the process, leaving its part file.
  m_updateCancel->store(true);
  m_workers.Close(m_options.workerTeardownBoundMs);
  m_deskServer.Stop();
  if (qm::IsNasRunning()) qm::StopNas();
  // Stops the receiver, the node and its threads; the mode becomes None. A command still inside the node (a worker
  // let go above) holds the node's lock, so the node is never destroyed under it.
  m_backend->StopLocalEngine();
}

void CMainFrame::timerEvent(QTimerEvent* event) {
  if (event->timerId() == m_statusTimer) {
    OnTimer(kStatusTimerId);
  } else if (event->timerId() == m_upgradeTimer) {
    OnTimer(kUpgradeCloseTimerId);
  } else {
    QWidget::timerEvent(event);
  }
}

void CMainFrame::customEvent(QEvent* event) {
  auto* app = dynamic_cast<AppEvent*>(event);
  if (!app) return QWidget::customEvent(event);
  switch (app->Message()) {
    case WM_APP_LOG_LINE:
      OnEngineLog(static_cast<int>(app->WParam()), app->TakePayload<QString>());
      break;
    case WM_APP_FEED_POLL:
      m_pollNow = true;
      break;
    case WM_APP_TRAY_NOTIFY:
      OnTrayNotify(static_cast<int>(app->WParam()));
      break;
    case WM_APP_SHOW_CONSOLE:
      OnShowConsoleRequest();
      break;
    case WM_APP_UPDATE_RESULT:
      OnUpdateResult(*app);
      break;
    case WM_APP_DESK_CLOSED:
      OnDeskViewClosed(app->WParam() == kDeskClosedConnectFailed);
      break;
    case WM_APP_DESK_OPENED:
      OnDeskViewOpened();
      break;
    case WM_APP_DESK_CODE_REPLACED:
      OnDeskCodeReplaced();
      break;
    default:
      QWidget::customEvent(event);
      break;
  }
}
