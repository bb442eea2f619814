// The notification-area icon of the main window, behind one interface so tests record what the icon shows and
// choose menu items: the icon with its tooltip, balloons, and the menu popped at the cursor.
#pragma once
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QIcon;
class QWidget;
class QSystemTrayIcon;
class QMenu;

// Mouse messages the icon reports, by the numbers of the window messages they stand for.
enum : int {
  kTrayContextMenu = 0x007B,
  kTrayLeftButtonUp = 0x0202,
  kTrayLeftButtonDoubleClick = 0x0203,
  kTrayRightButtonUp = 0x0205,
};

// Commands of the tray menu; 1301 is the information line without a command.
enum : int {
  kIdTrayConsole = 1300,
  kIdTrayInfo = 1301,
  kIdTrayExitService = 1302,
  kIdTrayInstallService = 1303,
  kIdTrayJoinNetwork = 1304,
  kIdTrayHideConsole = 1305,
  kIdTrayReceivedFiles = 1306,
  kIdTrayRestartService = 58017,
};

// One entry of the tray menu; a separator is drawn before it when asked.
struct TrayMenuItem {
  int id = 0;
  QString text;
  bool enabled = true;      // a disabled entry keeps the normal text colour (an information line)
  bool isDefault = false;   // drawn bold
  bool separatorBefore = false;
  bool operator==(const TrayMenuItem&) const = default;
};

// The console's icon (the globe on the deep accent disc) at the sizes the title bar, the task switcher and the
// tray use: the main window's icon and the tray icon.
QIcon ConsoleIcon();

// The entries of the tray menu as the notification area's menu shows them.
void FillTrayMenu(QMenu& menu, const std::vector<TrayMenuItem>& items);

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon with the tooltip; `notify` receives the mouse messages. False, with an error code, when no
  // notification area takes the icon.
  virtual bool Add(const QString& tip, std::function<void(int)> notify, unsigned long& error) = 0;
  virtual void SetTip(const QString& tip) = 0;
  virtual void ShowBalloon(const QString& title, const QString& text, int timeoutMs) = 0;
  virtual void Remove() = 0;
  // Pops the menu at the cursor and waits for the choice: the chosen id, or 0.
  virtual int TrackMenu(QWidget* owner, const std::vector<TrayMenuItem>& items) = 0;
  // Who hosts tray icons on this display now: 0 when nobody does; a host that restarted has another value.
  virtual unsigned long HostId() = 0;
};

// QSystemTrayIcon; without a tray host (isSystemTrayAvailable() false) Add fails.
class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon();
  ~QtTrayIcon() override;
  bool Add(const QString& tip, std::function<void(int)> notify, unsigned long& error) override;
  void SetTip(const QString& tip) override;
  void ShowBalloon(const QString& title, const QString& text, int timeoutMs) override;
  void Remove() override;
  int TrackMenu(QWidget* owner, const std::vector<TrayMenuItem>& items) override;
  // On X11 the window owning the screen's tray selection; elsewhere 1 while Qt sees a tray.
  unsigned long HostId() override;

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
  unsigned int trayAtom_ = 0;  // the X11 selection atom, interned on first use
};
