// Main window facet: conference notices and commands, through the conference notice center.
#include "console/mainwnd/main_frame_conference.h"

#include <arpa/inet.h>

#include "console/mainwnd/main_frame.h"
#include "ui/owner_draw_button.h"
#include "platform/clock.h"

// Links the main window with the ConfNoticeCenter: button clicks and the window-closed event go in
// to the center, while the other methods answer from the frame's fields or act on the frame. The
// frame's m_confWnd mirrors the center's window pointer, so SyncWindowPointer must follow each
// call that can open or close that window. Construction uses the frame's options, tiles and join
// button, so the frame has to declare those members before m_conference.
MainFrameConference::MainFrameConference(CMainFrame* frame)
    : m_frame(frame), m_center(std::make_unique<ConfNoticeCenter>(this, frame->m_options.conference)) {
  for (auto& tile : m_frame->m_tiles) {
    QObject::connect(&tile, &QPushButton::clicked, this, [this, &tile] {
      // Checked at the click, not when connecting: this runs during the frame's member
      // initialisation, before CreateControls.
      if (CommandIdOf(&tile) == mainwnd::kIdStartConference) {
        m_center->OnStartConference();
        SyncWindowPointer();
      }
    });
  }
  QObject::connect(&m_frame->m_joinConfButton, &QPushButton::clicked, this, [this] {
    if (CommandIdOf(&m_frame->m_joinConfButton) != mainwnd::kIdJoinConference) return;
    m_center->OnJoinConference();
    SyncWindowPointer();
  });
  m_frame->installEventFilter(this);
}

// The mirror is cleared before the center goes, so code running during that teardown finds null,
// not a dying window. Resetting the center here, in the body, keeps this object whole for any call
// back into it.
MainFrameConference::~MainFrameConference() {
  m_frame->removeEventFilter(this);
  m_frame->m_confWnd = nullptr;
  m_center.reset();
}

void MainFrameConference::SyncWindowPointer() { m_frame->m_confWnd = m_center->Window(); }

bool MainFrameConference::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the event before the frame's customEvent does, and returning true keeps it
  // from getting there. An event of this type that is no AppEvent passes through.
  if (watched == m_frame && event->type() == static_cast<QEvent::Type>(WM_APP_CONF_CLOSED)) {
    if (auto* app = dynamic_cast<AppEvent*>(event)) {
      m_center->OnConfWndClosed(reinterpret_cast<CConfWnd*>(app->WParam()));
      SyncWindowPointer();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

WindowHandle MainFrameConference::ConfMainHandle() const { return m_frame->Handle(); }
QString MainFrameConference::CurrentNetworkId() const { return m_frame->CurrentNetworkId(); }
// The setting as stored: empty while the default folder is in use.
QString MainFrameConference::ReceiveDir() const { return m_frame->m_receiveDir; }

// False without a backend; otherwise only a result of 0 counts as sent.
bool MainFrameConference::BroadcastLine(const QString& networkId, const QString& line) {
  if (!m_frame->m_backend || !m_frame->m_backend->HasBackend()) return false;
  return m_frame->m_backend->Broadcast(networkId, line) == 0;
}

void MainFrameConference::AppendLog(const QString& text) { m_frame->AppendLog(text, false); }
void MainFrameConference::ShowMainWindow(bool show) {
  if (show) {
    m_frame->show();
    m_frame->raise();
    m_frame->activateWindow();
  } else {
    m_frame->hide();
  }
}
QRect MainFrameConference::MainGeometry() const { return m_frame->geometry(); }

bool MainFrameConference::IsMember(const std::string& networkId, const std::string& ipv4) {
  in_addr a{};
  if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
  return m_frame->m_deskMembers && m_frame->m_deskMembers->ContainsIn(networkId, ntohl(a.s_addr));
}

QString MainFrameConference::NodeAddress() const { return m_frame->m_nodeAddress; }

// Empty when the last known addresses do not include this IP.
QString MainFrameConference::AddressForIp(const QString& ip) const {
  auto it = m_frame->m_addressByIp.find(ip);
  return it == m_frame->m_addressByIp.end() ? QString() : it->second;
}

QString MainFrameConference::PlatformForIp(const QString& ip) const {
  auto it = m_frame->m_platformByIp.find(ip);
  return it == m_frame->m_platformByIp.end() ? QString() : it->second;
}

QString MainFrameConference::FindAvatarFile(const QString& nodeAddress) const {
  return m_frame->FindAvatarFile(nodeAddress);
}

// Read at each call; a prompter given in the options wins over the built-in one.
ConfPrompter* MainFrameConference::Prompter() {
  return m_frame->m_options.conferencePrompter ? m_frame->m_options.conferencePrompter : &m_qtPrompter;
}

QString MainFrameConference::OwnNodeAddress() const { return m_frame->m_nodeAddress; }

// The order of the tests matters: the null check guards the HasBackend call.
bool MainFrameConference::NetworkReady() const {
  return !m_frame->CurrentNetworkId().isEmpty() && m_frame->m_backend && m_frame->m_backend->HasBackend();
}

QString MainFrameConference::DeviceName() const { return m_frame->m_deviceName; }
QString MainFrameConference::LocalVirtualIp() const { return m_frame->LocalVirtualIp(); }
QString MainFrameConference::SelectedMemberName() const { return m_frame->SelectedMemberName(); }
QString MainFrameConference::SelectedMemberIp() const { return m_frame->SelectedMemberIp(); }

QString MainFrameConference::MemberIpForAddress(const QString& nodeAddress) const {
  for (const auto& [ip, address] : m_frame->m_addressByIp)
    if (address == nodeAddress) return ip;
  return QString();
}

// Reads the visible list, column 1 for the address and column 0 for the name, so a member without
// a row gives an empty name.
QString MainFrameConference::MemberNameForAddress(const QString& nodeAddress) const {
  const CMemberList& list = m_frame->m_memberList;
  for (int row = 0; row < list.GetItemCount(); ++row)
    if (list.GetItemText(row, 1) == nodeAddress) return list.GetItemText(row, 0);
  return QString();
}

void MainFrameConference::ShowBalloon(const QString& title, const QString& text) { m_frame->ShowBalloon(title, text); }

// Drops BroadcastLine's result: a line that could not be sent goes unreported.
void MainFrameConference::Broadcast(const QString& line) { BroadcastLine(m_frame->CurrentNetworkId(), line); }
QString MainFrameConference::ConfCodeText() const { return m_frame->m_confCodeEdit.text(); }
void MainFrameConference::FocusConfCodeEdit() { m_frame->m_confCodeEdit.setFocus(); }
// Whole milliseconds, rounded down: 2,500,000 ns gives 2.
uint64_t MainFrameConference::TickMs() const { return platform::MonotonicNs() / 1000000; }
