// A minimal top-level window that stands in for the main window (CMainFrame) until that window lands: it offers
// the operations the start-up calls, with the same names, and nothing of the main window's own work.
#pragma once
#include <QString>
#include <QWidget>

#include "console/ui/window_handles.h"

class QLabel;

class CMainFrameStandIn : public QWidget {
 public:
  CMainFrameStandIn();
  ~CMainFrameStandIn() override;

  // Makes the window with that title and rectangle, hidden. The stand-in's creation cannot fail.
  bool Create(const QString& title, int x, int y, int width, int height);
  // The stored placement has no counterpart in the stand-in: the window keeps its size.
  void RestorePlacement();
  // Renders the window into "<base>-0.png".
  void RunScreenshotMode(const QString& base);
  // The stand-in has no desktop viewer: writes that to "<base>-error.txt" and closes the window.
  void RunDeskTestMode(const QString& peer, const QString& code, const QString& base);
  // Shows, restores and raises the window.
  void OnShowConsoleRequest();
  // The line the window shows under its title (the backend the start settled on).
  void SetStatusText(const QString& text);

 protected:
  void customEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  ScopedWindowHandle handle_{this};
  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
};
