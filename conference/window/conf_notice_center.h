// The main window's side of conferences: the start notices it has seen, the balloons and run-log lines for
// notices of other nodes, the start and join commands, and the conference window it owns until it closes.
// The main window implements ConfNoticeHub and calls these from its feed poll, its commands and its messages.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "conference/window/conf_notices.h"
#include "conference/window/conf_wnd.h"

class ConfMainFrame;
class ConfPrompter;

class ConfNoticeHub {
 public:
  virtual ~ConfNoticeHub() = default;
  virtual ConfMainFrame* Frame() = 0;
  virtual ConfPrompter* Prompter() = 0;
  virtual QString OwnNodeAddress() const = 0;
  // A current network and a backend mode other than none.
  virtual bool NetworkReady() const = 0;
  virtual QString DeviceName() const = 0;
  virtual QString LocalVirtualIp() const = 0;
  virtual QString SelectedMemberName() const = 0;
  virtual QString SelectedMemberIp() const = 0;
  // A member of the current network by node address: its virtual IP and display name; empty when unknown.
  virtual QString MemberIpForAddress(const QString& nodeAddress) const = 0;
  virtual QString MemberNameForAddress(const QString& nodeAddress) const = 0;
  virtual void ShowBalloon(const QString& title, const QString& text) = 0;
  virtual void AppendLog(const QString& text) = 0;
  // One line into the current network's feed; the result is not looked at.
  virtual void Broadcast(const QString& line) = 0;
  virtual QString ConfCodeText() const = 0;
  virtual void FocusConfCodeEdit() = 0;
  virtual uint64_t TickMs() const = 0;
};

// Start notices older than this are not joined (6 hours).
constexpr uint64_t kConfNoticeMaxAgeMs = 21600000;

class ConfNoticeCenter {
 public:
  explicit ConfNoticeCenter(ConfNoticeHub* hub, ConfWndOptions windowOptions = ConfWndOptions());
  ~ConfNoticeCenter();

  // One new feed line of the current network: its sender's node address and its body.
  void HandleConferenceTag(const QString& from, const QString& body);
  void OnStartConference();
  void OnJoinConference();
  // WM_APP_CONF_CLOSED: frees the window when it is the current one.
  void OnConfWndClosed(CConfWnd* window);

  CConfWnd* Window() const { return m_confWnd; }
  bool WindowActive() const { return m_confWnd && m_confWnd->IsActive(); }
  const ConfStartBook& Notices() const { return m_notices; }
  // Code maker (tests fix it); the default is (tick mod 9000) + 1000.
  std::function<QString()> m_makeCode;

 private:
  QString OwnName() const;
  QString OwnIp() const;

  ConfNoticeHub* m_hub;
  ConfWndOptions m_windowOptions;
  ConfStartBook m_notices;
  CConfWnd* m_confWnd = nullptr;
};
