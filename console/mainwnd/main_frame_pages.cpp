// CMainFrame facet: the layout of every control, the four pages with their visibility rules, the page switch and
// the pin on top.
#include <QResizeEvent>
#include <algorithm>

#include "console/mainwnd/main_frame.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "engine/json/json_value.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// LayoutControls runs on each resize and page change, and comparing first spares the controls that
// did not move a needless geometry call.
void Place(QWidget& w, const Rect& r) {
  if (w.geometry() != r.ToQRect()) w.setGeometry(r.ToQRect());
}

}  // namespace

void CMainFrame::ConnectPageCommands() {
  // Index 4 is the pin and not a page; indices 0 to 3 stand for the pages, as ShowPage lights
  // them.
  QObject::connect(&m_navButtons[4], &QPushButton::clicked, this, [this] { OnTogglePin(); });
  QObject::connect(&m_renameButton, &QPushButton::clicked, this, [this] { OnRenameComputer(); });
  QObject::connect(&m_nameEdit, &QLineEdit::textChanged, this, [this] { OnNameEditChange(); });
  QObject::connect(&m_saveSettingsButton, &QPushButton::clicked, this, [this] { OnSaveSettings(); });
  QObject::connect(&m_autoStartButton, &QPushButton::clicked, this, [this] { OnToggleAutoStart(); });
  QObject::connect(&m_rdpFullscreenButton, &QPushButton::clicked, this, [this] { OnToggleRdpFullscreen(); });
  QObject::connect(&m_webConsoleButton, &QPushButton::clicked, this, [this] { OnOpenWebConsole(); });
  QObject::connect(&m_regenerateCodeButton, &QPushButton::clicked, this, [this] { OnRegenerateDeskCode(); });
  QObject::connect(&m_darkButton, &QPushButton::clicked, this, [this] { OnDarkTheme(); });
  QObject::connect(&m_lightButton, &QPushButton::clicked, this, [this] { OnLightTheme(); });
}

// Makes a page current, fills the settings controls if needed, then lays out and repaints. It may
// be called with the page already shown, as OnTogglePin does to redraw it.
void CMainFrame::ShowPage(int page) {
  // Leaving the settings page drops an unfinished name edit and restores the stored name.
  if (m_editingName && page != kPageSettings) EndNameEdit(true);
  m_page = page;
  for (int i = 0; i < 4; ++i) m_navButtons[i].SetActive(i == page);
  m_navButtons[4].SetActive(m_topmost);
  if (page == kPageSettings) {
    // Kept in a member because DrawSettingsPage prints it in the hint under the folder edit.
    m_defaultReceiveDir = ReceiveDirPath();
    // The local setting is the starting value, and a non-empty folder from the service's
    // configuration takes its place in the edit. m_receiveDir itself is not changed here, while
    // m_deviceName does take over the service's name.
    QString receiveDir = m_receiveDir;
    if (m_backend->IsServiceMode()) {
      qm::JsonValue config;
      if (qm::ParseJson(m_backend->GetConfig().toStdString(), config)) {
        const std::string dir = config.GetString("receiveDir");
        if (!dir.empty()) receiveDir = QString::fromStdString(dir);
        const std::string name = config.GetString("deviceName");
        if (!name.empty()) m_deviceName = QString::fromStdString(name);
      }
    }
    SetTextIfChanged(&m_receiveDirEdit, receiveDir);
    // Text the user is typing must not be overwritten by a repeated ShowPage.
    if (!m_editingName) SetTextIfChanged(&m_nameEdit, m_deviceName);
    SetTextIfChanged(&m_rdpPortEdit, QStringLiteral("19973"));
    SetTextIfChanged(&m_rdpFullscreenButton, m_rdpMaximize ? U("全屏启动：开") : U("全屏启动：关"));
    SetTextIfChanged(&m_autoStartButton, m_autoStart ? U("开机自动启动：开") : U("开机自动启动：关"));
  }
  // LayoutControls also decides which controls are visible from m_page and m_editingName has been
  // settled by now, so this comes after the state above. The repaint that follows is immediate,
  // not queued.
  LayoutControls(width(), height());
  repaint();
}

void CMainFrame::LayoutControls() { LayoutControls(width(), height()); }

// Places the controls for a window of W by H and then sets their visibility for the current page.
// Positions are set for hidden controls too, so a page switch finds them in place.
void CMainFrame::LayoutControls(int W, int H) {
  // Size events can arrive before the controls have been created.
  if (!m_created) return;

  // The navigation buttons from right to left; the three gaps are plain pixels.
  int left = W - m_navButtonWidth - 20;
  const int top = (m_headerHeight - m_navButtonHeight) / 2;
  // The pin stands 14 pixels apart from the page buttons, which are 2 apart. With W 1000 and
  // buttons 70 wide, the pin starts at 910, button 3 at 826 and button 2 at 754.
  for (int i = 4; i >= 0; --i) {
    Place(m_navButtons[i], Rect(left, top, left + m_navButtonWidth, top + m_navButtonHeight));
    left -= m_navButtonWidth + (i == 4 ? 14 : 2);
  }

  // The paint methods call the same function with the window's size, which is what keeps the
  // controls aligned with the painted labels and boxes.
  const MainLayout L = FitMainLayout(W, H);
  Place(m_networkList, L.networkList);
  Place(m_memberList, L.memberList);
  // The columns are fitted to the new list width, so this follows the placement.
  m_memberList.FitColumns(L.memberList.Width());
  Place(m_logEdit, L.logEdit);
  Place(m_refreshButton, L.btnRefresh);
  // The order has to match the indices of m_tiles.
  const Rect* tiles[6] = {&L.tileDesktop, &L.tileRemoteDesktop, &L.tileShutdown,
                          &L.tileFileShare, &L.tileNas, &L.tileConference};
  for (int i = 0; i < 6; ++i) Place(m_tiles[i], *tiles[i]);
  // One pixel is left free on each side for the frame that DrawDesktopPage paints around the code
  // box; an edit of full size would cover it.
  Place(m_confCodeEdit, L.editConferenceCode.Deflated(1, 1));
  Place(m_joinConfButton, L.btnJoinConference);
  Place(m_regenerateCodeButton, L.btnNewDeskCode);
  // Two pixels here, because this box is painted with two nested frames.
  Place(m_broadcastEdit, L.sessionEdit.Deflated(2, 2));
  Place(m_sendButton, L.btnSend);
  Place(m_chatList, L.sessionList);
  Place(m_pingButton, L.btnPing);
  Place(m_joinButton, L.btnJoin);
  Place(m_connectButton, L.btnConnect);
  Place(m_disconnectButton, L.btnDisconnect);
  Place(m_nameEdit, L.editName.Deflated(1, 1));
  Place(m_renameButton, L.btnRename);
  Place(m_receiveDirEdit, L.editReceiveDir);
  Place(m_browseButton, L.btnBrowseDir);
  Place(m_rdpPortEdit, L.editRdpPort);
  Place(m_rdpFullscreenButton, L.btnFullscreen);
  Place(m_autoStartButton, L.btnAutoStart);
  Place(m_darkButton, L.btnDark);
  Place(m_lightButton, L.btnLight);
  Place(m_saveSettingsButton, L.btnApplySettings);
  Place(m_updateButton, L.btnCheckUpdate);
  Place(m_webConsoleButton, L.btnWebConsole);

  // The embedded viewer: three quarters of the members' region (from just above their heading), centred.
  const int X0 = L.headMembers.left, Y0 = L.headMembers.top - 2, X1 = L.memberList.right, Y1 = L.memberList.bottom;
  // A region of 800 by 400 gives a viewer of 600 by 300, set in by 100 and 50 pixels. Integer
  // division rounds odd sizes down.
  const int w = (X1 - X0) * 3 / 4, h = (Y1 - Y0) * 3 / 4;
  const int vx = X0 + (X1 - X0 - w) / 2, vy = Y0 + (Y1 - Y0 - h) / 2;
  Place(m_deskView, Rect(vx, vy, vx + w, vy + h));

  const bool desktop = m_page == kPageDesktop, network = m_page == kPageNetwork,
             settings = m_page == kPageSettings, about = m_page == kPageAbout;
  ShowIfChanged(&m_refreshButton, desktop && !m_deskViewShown);
  for (auto& t : m_tiles) ShowIfChanged(&t, desktop);
  ShowIfChanged(&m_confCodeEdit, desktop);
  ShowIfChanged(&m_joinConfButton, desktop);
  ShowIfChanged(&m_regenerateCodeButton, desktop);
  ShowIfChanged(&m_broadcastEdit, desktop);
  ShowIfChanged(&m_sendButton, desktop);
  // An empty list is hidden, because DrawDesktopPage paints its placeholder text in the same
  // rectangle and a child widget would cover it.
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

// The layout must run after the messages are set: whether the list is visible depends on
// m_feedMessages being non-empty.
void CMainFrame::LayoutChatList() {
  m_chatList.SetMessages(m_feedMessages);
  LayoutControls(width(), height());
  update();
}

void CMainFrame::OnTogglePin() {
  SetTopmost(!m_topmost);
  m_navButtons[4].SetActive(m_topmost);
  ShowPage(m_page);
}

// Sets the flag on the window, saves it and refreshes what shows it. LoadDesktopSettings calls
// this too, so the other settings members must already hold their loaded values when the save
// runs.
void CMainFrame::SetTopmost(bool on) {
  m_topmost = on;
  // Changing the flag re-creates the native window: a shown window is shown again where it was.
  const bool shown = isVisible();
  // Taken before the flag changes, since Qt hides the window on setWindowFlag and may place it
  // anew.
  const QRect where = geometry();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  // A window that was hidden stays hidden, for example when the settings are loaded before the
  // first show.
  if (shown) {
    setGeometry(where);
    show();
  }
  SaveDesktopSettings();
  // The About page prints the pinned state, so its area below the header needs a repaint. The
  // lower bound of 0 covers a window shorter than its header.
  if (m_page == kPageAbout) update(QRect(0, m_headerHeight, width(), std::max(0, height() - m_headerHeight)));
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A size with a zero side is skipped, so the controls keep their last usable places.
  if (event->size().width() > 0 && event->size().height() > 0) LayoutControls(event->size().width(), event->size().height());
  update();
}
