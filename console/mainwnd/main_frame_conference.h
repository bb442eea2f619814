// The main window's conference facet: the feed's conference notices, the start and join commands and the
// conference window the main window owns, wired to its controls and messages.
#pragma once
#include <QObject>
#include <memory>

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_notice_center.h"
#include "conference/window/conf_prompter.h"

class CMainFrame;

class MainFrameConference : public QObject, public ConfMainFrame, public ConfNoticeHub {
 public:
  // Connects the conference commands of the frame's controls and watches the frame for WM_APP_CONF_CLOSED. The
  // frame's controls and options must exist already (declare this member after them).
  explicit MainFrameConference(CMainFrame* frame);
  ~MainFrameConference() override;

  ConfNoticeCenter& Center() { return *m_center; }

  // ConfMainFrame.
  WindowHandle ConfMainHandle() const override;
  QString CurrentNetworkId() const override;
  QString ReceiveDir() const override;
  bool BroadcastLine(const QString& networkId, const QString& line) override;
  void AppendLog(const QString& text) override;
  void ShowMainWindow(bool show) override;
  QRect MainGeometry() const override;
  bool IsMember(const std::string& networkId, const std::string& ipv4) override;
  QString NodeAddress() const override;
  QString AddressForIp(const QString& ip) const override;
  QString PlatformForIp(const QString& ip) const override;
  QString FindAvatarFile(const QString& nodeAddress) const override;

  // ConfNoticeHub.
  ConfMainFrame* Frame() override { return this; }
  ConfPrompter* Prompter() override;
  QString OwnNodeAddress() const override;
  bool NetworkReady() const override;
  QString DeviceName() const override;
  QString LocalVirtualIp() const override;
  QString SelectedMemberName() const override;
  QString SelectedMemberIp() const override;
  QString MemberIpForAddress(const QString& nodeAddress) const override;
  QString MemberNameForAddress(const QString& nodeAddress) const override;
  void ShowBalloon(const QString& title, const QString& text) override;
  void Broadcast(const QString& line) override;
  QString ConfCodeText() const override;
  void FocusConfCodeEdit() override;
  uint64_t TickMs() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SyncWindowPointer();

  CMainFrame* m_frame;
  QtConfPrompter m_qtPrompter;
  std::unique_ptr<ConfNoticeCenter> m_center;
};
