// CMainFrame facet: the object, the window's creation with its controls, the page switch and the teardown.
#include "console/mainwnd/main_frame.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <filesystem>
#include <system_error>

#include "console/ui/colorref.h"
#include "console/ui/text_helpers.h"
#include "console/ui/theme.h"
#include "console/ui/ui_fonts.h"
#include "console/update/update_worker.h"
#include "desk/desk_code.h"
#include "engine/base/engine_log.h"
#include "platform/known_folders.h"
#include "quelmora.h"
#include "services/nas/nas_server.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

qm::DeskServerSettings DeskSettingsFor(MainFrameOptions& options,
                                       const std::shared_ptr<qm::DeskMemberAddresses>& members) {
  qm::DeskServerSettings settings = options.deskServer;
  if (!settings.isMember) settings.isMember = qm::DeskMemberAddresses::Checker(members);
  return settings;
}

void SetupEdit(QLineEdit& edit, QWidget* parent, int id, const QFont& font, int limit, bool readOnly) {
  edit.setParent(parent);
  edit.setProperty(kCommandIdProperty, id);
  edit.setFont(font);
  if (limit > 0) edit.setMaxLength(limit);
  edit.setReadOnly(readOnly);
  edit.setFrame(false);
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

void Place(QWidget& w, const Rect& r) {
  if (w.geometry() != r.ToQRect()) w.setGeometry(r.ToQRect());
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
      m_deskServer(DeskSettingsFor(m_options, m_deskMembers)) {}

CMainFrame::~CMainFrame() {
  OnDestroy();
  // A node still held (the teardown did not run to its end) is stopped and destroyed here.
  if (m_backend) m_backend->StopLocalEngine();
}

bool CMainFrame::PreCreateWindow() {
  setWindowTitle(QStringLiteral("Quelmora"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setMinimumSize(640, 480);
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

void CMainFrame::RunScreenshotMode(const QString& base) {
  LayoutControls();
  grab().save(base + QStringLiteral("-0.png"), "PNG");
}

void CMainFrame::RunDeskTestMode(const QString& peer, const QString& code, const QString& base) {
  (void)peer;
  (void)code;
  QFile file(base + QStringLiteral("-error.txt"));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write("no desktop viewer in this window\n");
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::OnShowConsoleRequest() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// Without a tray icon nothing could bring a hidden window back: closing ends the console.
void CMainFrame::closeEvent(QCloseEvent* event) {
  event->accept();
  QCoreApplication::quit();
}

int CMainFrame::OnCreate() {
  m_created = true;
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

  std::error_code ec;
  std::filesystem::create_directory(platform::AppDataDir() / "Quelmora", ec);  // an existing folder is fine

  // Every engine log line of this process reaches the window through its handle; a line logged after the window
  // is gone finds no handle and is dropped by the sink.
  qm_set_log(PostEngineLogLine, reinterpret_cast<void*>(Handle()));
  // The C interface's library carries its own copy of the engine; the services this process runs itself (the NAS
  // server) log through the copy linked into the console, which needs the same sink.
  qm::SetHostLogCallback(PostEngineLogLine, reinterpret_cast<void*>(Handle()));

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
  LoadNasConfig();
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
  });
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

void CMainFrame::SetTheme(bool light, bool redraw) {
  m_lightTheme = light;
  LightTheme = light ? 1 : 0;
  ApplyControlTheme();
  if (redraw) update();
}

void CMainFrame::ShowPage(int page) {
  m_page = page;
  for (int i = 0; i < 4; ++i) m_navButtons[i].SetActive(i == page);
  m_navButtons[4].SetActive(m_topmost);
  if (page == kPageSettings) {
    SetTextIfChanged(&m_receiveDirEdit, m_receiveDir);
    if (!m_editingName) SetTextIfChanged(&m_nameEdit, m_deviceName);
    SetTextIfChanged(&m_rdpPortEdit, QStringLiteral("19973"));
    SetTextIfChanged(&m_rdpFullscreenButton, m_rdpMaximize ? U("全屏启动：开") : U("全屏启动：关"));
    SetTextIfChanged(&m_autoStartButton, m_autoStart ? U("开机自动启动：开") : U("开机自动启动：关"));
  }
  LayoutControls();
  update();
}

// A plain three-column arrangement: networks left, members over the run log in the middle, the page's commands
// on the right.
void CMainFrame::LayoutControls() {
  if (!m_created) return;
  const int W = width();
  const int H = height();
  auto S = [](int v) { return ScaleDpi(v); };

  int left = W - m_navButtonWidth - 20;
  const int top = (m_headerHeight - m_navButtonHeight) / 2;
  for (int i = 4; i >= 0; --i) {
    Place(m_navButtons[i], Rect(left, top, left + m_navButtonWidth, top + m_navButtonHeight));
    left -= m_navButtonWidth + (i == 4 ? 14 : 2);
  }

  const int P = S(112) + (H - S(162)) * 2 / 3;
  Place(m_networkList, Rect(S(20), S(112), S(272), H - S(124)));
  Place(m_nameEdit, Rect(W - S(282) + 1, S(136) + 1, W - S(90) - 1, S(170) - 1));
  Place(m_memberList, Rect(S(288), S(112), W - S(298), P));
  m_memberList.FitColumns(m_memberList.width());
  Place(m_logEdit, Rect(S(288), P + S(34), W - S(298), H - S(20)));
  Place(m_refreshButton, Rect(W - S(350), S(87), W - S(298), S(107)));

  const int tileCols[2][2] = {{W - S(282), W - S(157)}, {W - S(145), W - S(20)}};
  const int tileRows[3][2] = {{S(112), S(200)}, {S(210), S(298)}, {S(308), S(396)}};
  for (int i = 0; i < 6; ++i) {
    const int* c = tileCols[i % 2];
    const int* r = tileRows[i / 2];
    Place(m_tiles[i], Rect(c[0], r[0], c[1], r[1]));
  }
  const int A = std::max(H - S(246), S(478));
  Place(m_confCodeEdit, Rect(W - S(282) + 1, A - S(42) + 1, W - S(186) - 1, A - S(10) - 1));
  Place(m_joinConfButton, Rect(W - S(178), A - S(42), W - S(20), A - S(10)));
  Place(m_regenerateCodeButton, Rect(W - S(116), A + S(26), W - S(20), A + S(56)));
  Place(m_broadcastEdit, Rect(W - S(282) + 2, H - S(158) + 2, W - S(98) - 2, H - S(126) - 2));
  Place(m_sendButton, Rect(W - S(88), H - S(158), W - S(20), H - S(126)));
  Place(m_chatList, Rect(W - S(282), H - S(120), W - S(20), H - S(20)));

  Place(m_pingButton, Rect(W - S(282), S(112), W - S(155), S(146)));
  Place(m_joinButton, Rect(W - S(147), S(112), W - S(20), S(146)));
  Place(m_connectButton, Rect(W - S(282), H - S(54), W - S(155), H - S(20)));
  Place(m_disconnectButton, Rect(W - S(147), H - S(54), W - S(20), H - S(20)));

  Place(m_renameButton, Rect(W - S(82), S(136), W - S(20), S(170)));
  Place(m_receiveDirEdit, Rect(W - S(282), S(204), W - S(90), S(238)));
  Place(m_browseButton, Rect(W - S(82), S(204), W - S(20), S(238)));
  Place(m_rdpPortEdit, Rect(W - S(282), S(292), W - S(172), S(326)));
  Place(m_rdpFullscreenButton, Rect(W - S(162), S(292), W - S(16), S(326)));
  Place(m_autoStartButton, Rect(W - S(282), S(362), W - S(92), S(396)));
  Place(m_darkButton, Rect(W - S(282), S(432), W - S(194), S(466)));
  Place(m_lightButton, Rect(W - S(186), S(432), W - S(98), S(466)));
  Place(m_saveSettingsButton, Rect(W - S(152), H - S(58), W - S(20), H - S(20)));
  Place(m_updateButton, Rect(W - S(282), S(405), W - S(155), S(441)));
  Place(m_webConsoleButton, Rect(W - S(147), S(405), W - S(20), S(441)));

  // The viewer's box: three quarters of the middle column, centred.
  const int X0 = S(288), Y0 = S(86) - 2, X1 = W - S(298), Y1 = P;
  const int w = (X1 - X0) * 3 / 4, h = (Y1 - Y0) * 3 / 4;
  Place(m_deskView, Rect(X0 + (X1 - X0 - w) / 2, Y0 + (Y1 - Y0 - h) / 2, X0 + (X1 - X0 - w) / 2 + w,
                         Y0 + (Y1 - Y0 - h) / 2 + h));

  const bool desktop = m_page == kPageDesktop, network = m_page == kPageNetwork,
             settings = m_page == kPageSettings, about = m_page == kPageAbout;
  ShowIfChanged(&m_refreshButton, desktop && !m_deskViewShown);
  for (auto& t : m_tiles) ShowIfChanged(&t, desktop);
  ShowIfChanged(&m_confCodeEdit, desktop);
  ShowIfChanged(&m_joinConfButton, desktop);
  ShowIfChanged(&m_regenerateCodeButton, desktop);
  ShowIfChanged(&m_broadcastEdit, desktop);
  ShowIfChanged(&m_sendButton, desktop);
  ShowIfChanged(&m_chatList, desktop && !m_feedMessages.empty());
  ShowIfChanged(&m_pingButton, network);
  ShowIfChanged(&m_joinButton, network);
  ShowIfChanged(&m_connectButton, network);
  ShowIfChanged(&m_disconnectButton, network);
  ShowIfChanged(&m_nameEdit, settings);
  ShowIfChanged(&m_renameButton, settings);
  ShowIfChanged(&m_receiveDirEdit, settings);
  ShowIfChanged(&m_browseButton, settings);
  ShowIfChanged(&m_rdpPortEdit, settings);
  ShowIfChanged(&m_rdpFullscreenButton, false);
  ShowIfChanged(&m_autoStartButton, settings);
  ShowIfChanged(&m_darkButton, settings);
  ShowIfChanged(&m_lightButton, settings);
  ShowIfChanged(&m_saveSettingsButton, settings);
  ShowIfChanged(&m_updateButton, about);
  ShowIfChanged(&m_webConsoleButton, about);
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (width() > 0 && height() > 0) LayoutControls();
  update();
}

// The background, the header band and the column headings; the full painter is the pages' own.
void CMainFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(ThemeWindowBg()));
  painter.fillRect(QRect(0, 0, width(), m_headerHeight), ToQColor(ThemePanelBg()));
  painter.fillRect(QRect(0, m_headerHeight - 1, width(), 1), ToQColor(ThemeBorder()));
  painter.setFont(m_titleFont);
  painter.setPen(ToQColor(ThemeText()));
  painter.drawText(QRect(ScaleDpi(20), 0, ScaleDpi(300), m_headerHeight), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("Quelmora"));
  painter.setFont(m_headingFont);
  const int W = width(), H = height();
  const int P = ScaleDpi(112) + (H - ScaleDpi(162)) * 2 / 3;
  painter.drawText(QRect(ScaleDpi(20), ScaleDpi(86), ScaleDpi(252), ScaleDpi(22)), Qt::AlignVCenter, U("我的网络"));
  painter.drawText(QRect(ScaleDpi(288), ScaleDpi(86), W - ScaleDpi(586), ScaleDpi(22)), Qt::AlignVCenter,
                   U("网络成员"));
  painter.drawText(QRect(ScaleDpi(288), P + ScaleDpi(8), W - ScaleDpi(586), ScaleDpi(22)), Qt::AlignVCenter,
                   U("运行日志"));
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
    case WM_APP_SHOW_CONSOLE:
      OnShowConsoleRequest();
      break;
    case WM_APP_UPDATE_RESULT:
      OnUpdateResult(*app);
      break;
    default:
      QWidget::customEvent(event);
      break;
  }
}
