// The console's one top-level window: the owner of the backend gateway, every control of the four pages, the
// desktop server, the side windows, the status timer and the run log.
#pragma once
#include <QBrush>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/service_backend.h"
#include "conference/window/conf_wnd.h"
#include "console/mainwnd/main_frame_conference.h"
#include "console/mainwnd/main_frame_constants.h"
#include "console/mainwnd/tray_icon.h"
#include "console/mainwnd/main_layout.h"
#include "console/mainwnd/window_placement.h"
#include "console/mainwnd/worker_set.h"
#include "ui/flat_button.h"
#include "ui/icon_button.h"
#include "ui/member_list.h"
#include "ui/network_list_box.h"
#include "ui/session_list.h"
#include "ui/tile_button.h"
#include "ui/window_handles.h"
#include "console/fileshare/file_share_wnd.h"
#include "console/fileshare/side_window_seams.h"
#include "console/nas/nas_create_wnd.h"
#include "console/update/upgrade_handover.h"
#include "desk/desk_members.h"
#include "desk/desk_server.h"
#include "desk/window/desk_remote_launch.h"
#include "desk/window/desk_view.h"

class AppEvent;
struct UpdateResult;
class QPainter;
class CConfWnd;

// What the process start gives the window; tests put loopback servers and short bounds here.
struct MainFrameOptions {
  qm::DeskServerSettings deskServer;  // isMember is filled by the window from the status documents
  int workerTeardownBoundMs = mainwnd::kWorkerTeardownBoundMs;
  // The side windows' message boxes, pickers and desktop shell; null gives the real ones.
  SidePrompter* prompter = nullptr;
  DesktopShell* shell = nullptr;
  ConfWndOptions conference;                   // engines of the conference windows
  ConfPrompter* conferencePrompter = nullptr;  // message boxes of the conference; null gives the real ones
  // The console's NAS: its port (every member's NAS listens on the same one), bind address and firewall rule.
  int nasPort = kNasSitePort;
  std::string nasBindAddress = "0.0.0.0";
  bool nasFirewallRule = true;
  // Milliseconds of the monotonic clock for the balloons' throttle; null gives the system's.
  std::function<uint64_t()> tickMs;
  // The screens' work areas for the placement; null: the screens Qt reports.
  std::shared_ptr<ScreenInfo> screens;
  // Runs the join dialog in place of its own modal loop (tests fill it and press its buttons); null: DoModal.
  std::function<int(class CJoinDialog&)> runJoinDialog;
  // The notification-area icon; null: the window's own QSystemTrayIcon.
  TrayIcon* tray = nullptr;
  // Starts the console again elevated with these switches; null: through pkexec.
  std::function<bool(const QString&)> relaunchElevated;
  // Leaving the background service waits this many looks this far apart for it to stop.
  int serviceStopLooks = 60;
  int serviceStopPauseMs = 200;
  // How long the upgrade helper scripts wait for the console, the service and the done file.
  upgrade::UpgradeTimings upgradeTimings;
};

class CMainFrame : public QWidget, public FileShareHost, public NasHost {
 public:
  explicit CMainFrame(MainFrameOptions options = {});
  ~CMainFrame() override;
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Window class and styles; the caption "Quelmora" by which a second console finds this one.
  bool PreCreateWindow();
  // Creates the window's content: PreCreateWindow, then OnCreate. 0, or -1 when the creation failed.
  int Create();
  // As the application start creates it: caption and rectangle, then the content; the window stays hidden.
  bool Create(const QString& title, int x, int y, int width, int height);

  // Used by the application start (placement and screenshot mode: their facets below).
  // Connects the viewer to the peer and saves "<base>" three ticks later; on failure writes the reason to
  // "<base>-error.txt". Either way the window then closes.
  void RunDeskTestMode(const QString& peer, const QString& code, const QString& base);
  // A later start asked this console to show itself.
  void OnShowConsoleRequest();
  // Stops everything the window started; runs once, also from the destructor.
  void OnDestroy();

  WindowHandle Handle() const { return m_handle.Get(); }

  // Facet: creation (main_frame.cpp).
  int OnCreate();
  void CreateControls();

  // Facet: layout and pages (main_frame_pages.cpp).
  void ShowPage(int page);
  // Places and shows or hides every control for the current page at the current client size.
  void LayoutControls();
  void LayoutControls(int width, int height);
  void OnTogglePin();
  void SetTopmost(bool on);
  // Connects the pin and the settings-page commands (called by CreateControls).
  void ConnectPageCommands();
  // Refills the chat list from the feed rows and lays the page out again.
  void LayoutChatList();

  // Facet: painting (main_frame_paint.cpp).
  void DrawAll(QPainter& dc);
  void DrawHeader(QPainter& dc);
  void DrawNavigation(QPainter& dc);
  void DrawDesktopPage(QPainter& dc);
  void DrawNetworkInfo(QPainter& dc);
  void DrawSettingsPage(QPainter& dc);
  void DrawAboutPage(QPainter& dc);
  // Set by the screenshot mode: the desktop code is masked in pictures that land in files.
  bool m_maskDeskCode = false;

  // Facet: settings page and desktop settings (main_frame_settings.cpp).
  void SaveDesktopSettings();
  void OnRenameComputer();
  void EndNameEdit(bool restore);
  void OnNameEditChange();
  void OnSaveSettings();
  void OnToggleAutoStart();
  void OnToggleRdpFullscreen();
  void OnDarkTheme() { SetTheme(false, true); }
  void OnLightTheme() { SetTheme(true, true); }
  void OnOpenWebConsole();
  void OnRegenerateDeskCode();
  QBrush m_cardBrush;

  // Facet: window placement (window_placement.cpp).
  QString WindowPlacementPath() const;
  void LoadWindowPlacement();
  void RestorePlacement();
  void OnGetMinMaxInfo();

  // Facet: screenshot mode (main_frame_shot.cpp).
  void RunScreenshotMode(const QString& base);
  static bool SavePng(const QString& path, const QImage& bitmap);

  // Facet: status loop (main_frame_status.cpp).
  void OnTimer(int timerId);
  void RefreshStatus();
  QString CurrentNetworkId() const;
  QString LocalVirtualIp() const;
  QString SelectedMemberAddress() const;
  QString SelectedMemberIp() const;
  QString SelectedMemberName() const;

  // Facet: run log (main_frame_log.cpp).
  void AppendLog(const QString& text, bool onlyIfNotable);
  void OnEngineLog(int level, std::unique_ptr<QString> line);
  void AppendServiceLogs(const QString& batch);
  // The run log's text as it stands, CRLF line ends.
  const QString& LogText() const { return m_logText; }

  // Facet: workers (main_frame_workers.cpp). A worker gets the backend by shared ownership and the window's
  // handle; it posts its result through the handle and never touches the window.
  using WorkerJob = std::function<void(std::shared_ptr<ServiceBackend> backend, WindowHandle window)>;
  bool StartWorker(WorkerJob job);
  // The backend for workers of the side windows (the file-share window's sending job holds it itself).
  std::shared_ptr<ServiceBackend> Backend() const { return m_backend; }

  // Facet: update check and upgrade hand-over (main_frame_update.cpp).
  void ConnectUpdateCommands();
  void StartUpdateCheck(bool manual, bool download);
  void OnCheckUpdate();
  void OnUpdateResult(AppEvent& event);
  void HandOverUpgrade(const UpdateResult& result);
  // False with the reason when the prompt was never shown, with it empty when the prompt was refused.
  bool WriteSwapScript(std::string& reason);

  // Facet: file sending (main_frame_files.cpp).
  QWidget* HostWindow() override { return this; }
  void OpenFileShare();
  void OnFileShareButton();
  void OnFileShareTile();
  void ConnectFileCommands();
  // A send of the file-share window on one of the window's workers (bounded at the teardown like the others).
  bool StartFileSend(const QString& peer, const QString& path, const FileSendResult& result,
                     WindowHandle reply) override;
  // On a worker: reads only what PublishWorkerState left for workers.
  bool SendFileToPeer(const QString& peer, const QString& path, QString& error);
  // The send itself, with the published state copied: touches only the backend and posts to the handle.
  static bool SendFileToPeer(ServiceBackend& backend, const QString& networkId, bool hasBackend, WindowHandle window,
                             const QString& peer, const QString& path, QString& error);
  std::vector<ShareMember> ShareMembers() const;
  QString ReceiveDirInEffect() const;
  // The current network id, the backend's presence and the handle, copied for worker threads.
  void PublishWorkerState();

  // Facet: broadcast feed (main_frame_feed.cpp).
  void ConnectFeedCommands();
  void NotifyNewMessage(const SessionMessage& message);
  void OnSendBroadcast();
  uint64_t FeedTickMs() const;

  // Facet: member avatars (main_frame_avatars.cpp).
  void ConnectAvatarCommands();
  void SetMemberAvatar(const QString& key, const QString& picture);
  void ClearMemberAvatar(const QString& key);
  void OnMemberListRClick(int row, QPoint globalPos);
  QString FindAvatarFile(const QString& key) const;
  void RefreshAvatarRow(const QString& key);

  // Facet: NAS control (main_frame_nas.cpp).
  void ConnectNasCommands();
  void SaveNasConfig();
  void SetNasRunning(bool on, const QString& root, const QString& templateLabel, const QString& name) override;
  QString NasUrl() override;
  QString NasRootDir();
  // The own virtual IP, else the selected row's: the address the own NAS is reached at (empty when neither).
  QString OwnNasAddress() const;
  void OnNasTile();
  void OnOpenNas();
  void OpenOwnNas();
  void OnBrowseReceiveDir();

  // Periodic duties of the other facets, driven by the status tick.
  // Facet: joining and the network commands (main_frame_join.cpp, main_frame_network.cpp).
  void ConnectNetworkCommands();
  void OnJoinNetwork();
  void OnDisconnect();
  void OnConnect();
  void OnPingMember();
  void OnRefreshMembers();
  void SaveJoinToken();
  void SaveLastNetwork();

  // Facet: the notification area and the ways out (main_frame_tray.cpp).
  TrayIcon& Tray();
  void OnTaskbarCreated();
  void ShowBalloon(const QString& title, const QString& text);
  void OnTrayNotify(int mouseMessage);
  std::vector<TrayMenuItem> BuildTrayMenu() const;
  void ShowTrayMenu();
  void OnTrayCommand(int id);
  void OnTrayJoinNetwork();
  void OnTrayReceivedFiles();
  void ShowConsole();
  void OnClose(QCloseEvent* event);
  void OnExitService();
  void OnRestartService();
  void OnInstallService();

  void ShowJoinHint();
  void AutoReconnect();
  void PollBroadcasts();
  void ReportLastUpgrade();
  void UpdateTrayTip();
  void AddTrayIcon();
  void RemoveTrayIcon();
  // Every tick: a tray host that appeared gets the icon, a restarted one gets it again.
  void WatchTrayHost();
  void SaveWindowPlacement();
  void LoadJoinToken();
  void LoadLastNetwork();
  void LoadDesktopSettings();
  void SetTheme(bool light, bool redraw);
  void LoadNasConfig();
  void UpdateNasAllowedIps();
  int AvatarIndex(const QString& key, const QString& platform, bool force);
  // Facet: remote-desktop commands (main_frame_desk.cpp).
  void ConnectDeskCommands();
  void OnViewDesktop();
  void OnRemoteDesktop();
  void OnRemoteShutdown();
  void OnDeskViewClosed(bool connectFailed = false);
  void OnDeskViewOpened();
  void OnDeskCodeReplaced();
  void ShowDeskView();
  void ShowDeskViewError(const QString& error);
  void WriteDeskTestError(const QString& error);
  void HideDeskView();
  Rect DeskViewRegion() const;
  void SaveDeskSnapshot(const QString& path);
  // Asks for a member's desktop code (the code dialog); false when cancelled. Tests put their own in place.
  std::function<bool(QWidget* owner, const QString& label, QString& code)> m_askDeskCode;
  // Starts the system's remote-desktop client; above 32 on success.
  std::function<long long(const std::string& ip, bool fullScreen)> m_startRemoteDesktop = StartRemoteDesktop;

  // Counts that prove what a refresh touched (read by tests and the screenshot mode).
  struct RefreshCounters {
    int listRebuilds = 0;       // the network list was refilled
    int memberListChanges = 0;  // refreshes that changed the member list
    int invalidations = 0;      // whole-window invalidations
  };
  const RefreshCounters& Counters() const { return m_counters; }

 protected:
  void customEvent(QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 public:
  // The window's entry in the handle table: first member, released first in the teardown.
  ScopedWindowHandle m_handle;
  MainFrameOptions m_options;

  // 1. Controls.
  CNetworkListBox m_networkList;
  CMemberList m_memberList;
  QPlainTextEdit m_logEdit;
  std::array<CIconButton, 5> m_navButtons;
  std::array<CTileButton, 6> m_tiles;
  CSessionList m_chatList;
  QLineEdit m_broadcastEdit;
  QLineEdit m_nameEdit;
  QLineEdit m_receiveDirEdit;
  QLineEdit m_rdpPortEdit;
  QLineEdit m_confCodeEdit;
  CFlatButton m_disconnectButton, m_connectButton, m_pingButton, m_updateButton, m_joinButton, m_sendButton,
      m_renameButton, m_browseButton, m_saveSettingsButton, m_autoStartButton, m_rdpFullscreenButton, m_darkButton,
      m_lightButton, m_webConsoleButton, m_regenerateCodeButton, m_refreshButton, m_joinConfButton;

  // 2. Side windows, with the seams they were given or the real ones the window owns; the embedded desktop viewer
  // (id 1230, hidden); the conference window while one is open.
  std::unique_ptr<SidePrompter> m_ownPrompter;
  std::unique_ptr<DesktopShell> m_ownShell;
  SidePrompter* m_prompter;
  DesktopShell* m_shell;
  CFileShareWnd m_fileShareWnd;
  CNasCreateWnd m_nasCreateWnd;
  CDeskView m_deskView;
  CConfWnd* m_confWnd = nullptr;

  // 3. Drawing resources.
  QFont m_titleFont, m_headingFont, m_textFont, m_smallFont, m_logFont;
  QBrush m_bgBrush, m_panelBrush;
  QImage m_memBitmap;  // the painter's off-screen buffer
  int m_memWidth = -1;
  int m_memHeight = -1;
  int m_headerHeight = mainwnd::kHeaderHeight;
  int m_navButtonWidth = mainwnd::kNavButtonWidth;
  int m_navButtonHeight = mainwnd::kNavButtonHeight;

  // 4. Backend and status. Shared with the workers, so one still running after the teardown never outlives it.
  std::shared_ptr<ServiceBackend> m_backend;
  bool m_backendReady = false;
  QString m_nodeAddress;
  QString m_statusJson;
  int m_selectedNetwork = 0;
  std::map<QString, QString> m_platformByIp;
  std::map<QString, QString> m_addressByIp;
  QString m_deviceName;
  bool m_pipeLossReported = false;
  int m_helloRetryTicks = 0;
  int m_tickCount = 0;
  int m_feedPollTicks = 0;
  bool m_upgradeReported = false;

  // 5. Remembered join settings.
  QString m_joinToken;
  QString m_lastNetworkId;
  bool m_autoReconnectDone = false;

  // 6. Settings and view state.
  int m_page = mainwnd::kPageDesktop;
  bool m_topmost = false;
  bool m_editingName = false;
  QString m_receiveDir;
  QString m_defaultReceiveDir;  // where received files go while m_receiveDir is empty (the settings hint)
  QString m_rdpPort;
  bool m_rdpMaximize = false;
  bool m_lightTheme = false;
  bool m_autoStart = false;

  // 7. Remote desktop. The members that may reach the desktop server, filled from every status document.
  std::shared_ptr<qm::DeskMemberAddresses> m_deskMembers;
  qm::DeskServer m_deskServer;
  QString m_deskCode;
  bool m_deskViewShown = false;
  QString m_deskViewLabel;  // "name（ip）" of the member being viewed, for the run log
  QString m_deskTestBase;
  int m_deskTestTicks = -1;

  // 8. Broadcast feed and join hint.
  std::vector<SessionMessage> m_feedMessages;
  QString m_feedNetworkId;
  int64_t m_feedLastId = 0;
  bool m_feedWarned = false;
  uint64_t m_lastMessageBalloon = 0;
  std::atomic<bool> m_pollNow{false};  // set by the broadcast worker, read by the tick
  bool m_joinHintDone = false;

  // 9. NAS and avatars.
  bool m_nasEnabled = false;
  QString m_nasRoot, m_nasTemplate, m_nasName;
  CImageList m_avatarImages;
  std::map<QString, int> m_avatarIndex;
  QString m_avatarDir;

  // 10. Update.
  bool m_updateCheckRunning = false;
  // Ends a check or download still running when the window goes, so no half package stays behind.
  std::shared_ptr<std::atomic<bool>> m_updateCancel = std::make_shared<std::atomic<bool>>(false);
  bool m_updatePending = false;
  QString m_pendingVersion;
  upgrade::PendingUpgrade m_pendingUpgrade;

  // 11. Notification area.
  bool m_trayAdded = false;
  bool m_quitting = false;
  QString m_trayTip;
  std::unique_ptr<TrayIcon> m_ownTray;
  unsigned long m_trayHost = 0;  // the tray host last seen (TrayIcon::HostId)

  // 12. Window placement. A window never shown (started minimised to the tray) has no placement of its own to
  // store: its default rectangle would overwrite the one the user left.
  bool m_placementRestored = false;
  bool m_shownOnce = false;

  // Conference notices and commands; owns the conference window (m_confWnd mirrors it).
  MainFrameConference m_conference{this};

  // What workers read of the window's state (PublishWorkerState).
  mutable std::mutex m_workerStateMutex;
  QString m_workerNetworkId;
  bool m_workerHasBackend = false;
  WindowHandle m_workerWindow = 0;

  // Workers last among the members: their teardown runs in OnDestroy, before anything above goes.
  WorkerSet m_workers;

 private:
  void QuitNow();
  bool Relaunch(const QString& arguments);
  void ApplyControlTheme();
  void SetLogText(const QString& text);
  void AppendToLog(const QString& text);

  QString m_logText;
  int m_statusTimer = 0;
  int m_upgradeTimer = 0;
  bool m_created = false;
  bool m_destroyed = false;
  RefreshCounters m_counters;
};
