// A notification area for tests: the icon is taken (or refused), and tips, balloons and menus are recorded; the
// menu answers with a prepared id.
#pragma once
#include <QString>
#include <utility>
#include <vector>

#include "console/mainwnd/tray_icon.h"

class RecordingTray : public TrayIcon {
 public:
  bool Add(const QString& tip, std::function<void(int)> notify, unsigned long& error) override {
    ++adds;
    if (refuse) {
      error = 50;
      return false;
    }
    shown = true;
    tips.push_back(tip);
    this->notify = std::move(notify);
    return true;
  }
  void SetTip(const QString& tip) override { tips.push_back(tip); }
  void ShowBalloon(const QString& title, const QString& text, int timeoutMs) override {
    balloons.push_back({title, text});
    lastTimeoutMs = timeoutMs;
  }
  void Remove() override {
    shown = false;
    ++removes;
  }
  int TrackMenu(QWidget*, const std::vector<TrayMenuItem>& items) override {
    menus.push_back(items);
    return menuAnswer;
  }
  unsigned long HostId() override { return hostId; }
  void Reset() { *this = RecordingTray(); }

  bool refuse = false;
  unsigned long hostId = 1;  // who hosts the icons: 0 none, another value after a restart
  bool shown = false;
  int adds = 0;
  int removes = 0;
  int menuAnswer = 0;
  int lastTimeoutMs = 0;
  std::function<void(int)> notify;
  std::vector<QString> tips;
  std::vector<std::pair<QString, QString>> balloons;
  std::vector<std::vector<TrayMenuItem>> menus;
};
