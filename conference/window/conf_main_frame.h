// What the conference window needs of the main window that opened it; the main window implements it.
#pragma once
#include <QRect>
#include <QString>
#include <string>

#include "ui/window_handles.h"

class CConfWnd;

// Posted to the main window when a conference window has closed; wParam carries the CConfWnd*.
constexpr int WM_APP_CONF_CLOSED = WM_APP + 0x1F;

class ConfMainFrame {
 public:
  virtual ~ConfMainFrame() = default;
  // The window that gets WM_APP_CONF_CLOSED.
  virtual WindowHandle ConfMainHandle() const = 0;
  virtual QString CurrentNetworkId() const = 0;
  virtual QString ReceiveDir() const = 0;
  // Posts one line to the network's broadcast feed; false when there is no backend or the post failed.
  virtual bool BroadcastLine(const QString& networkId, const QString& line) = 0;
  // A run-log line without the notable-line filter.
  virtual void AppendLog(const QString& text) = 0;
  virtual void ShowMainWindow(bool show) = 0;
  // Geometry of the main window (to pick the monitor the conference opens on); empty when unknown.
  virtual QRect MainGeometry() const = 0;
  // Whether the IPv4 address belongs to a current member of that network (the one the conference was announced
  // in). Any thread.
  virtual bool IsMember(const std::string& networkId, const std::string& ipv4) = 0;
  // Own node address, the node address and platform of a member's IP, and an avatar picture of a node.
  virtual QString NodeAddress() const = 0;
  virtual QString AddressForIp(const QString& ip) const = 0;
  virtual QString PlatformForIp(const QString& ip) const = 0;
  virtual QString FindAvatarFile(const QString& nodeAddress) const = 0;
};
