// The notification-area icon on QSystemTrayIcon: the console's globe on an accent disc, the activation reasons
// mapped to mouse messages, and the menu built from its items for each opening.
#include "console/mainwnd/tray_icon.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/colorref.h"
#include "ui/drawing.h"
#include "ui/theme.h"

namespace {

// ERROR_NOT_SUPPORTED: nothing hosts tray icons on this display.
constexpr unsigned long kNoTrayHost = 50;

// The screen of $DISPLAY (":0.1" is screen 1), as the connection chose it.
int DisplayScreen() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  return dot ? std::atoi(dot + 1) : 0;
}

}  // namespace

QIcon ConsoleIcon() {
  QIcon icon;
  // Drawn at each size the title bar, the task switcher and the tray ask for, so none is a blurred scale.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ToQColor(0x90740E));
    const float s = size / 32.0f;
    painter.drawEllipse(QRectF(1 * s, 1 * s, 30 * s, 30 * s));
    PaintIcon(painter, kIconGlobe, Rect(int(6 * s), int(6 * s), int(26 * s + 0.5f), int(26 * s + 0.5f)), 0xFFFFFF,
              std::max(1.0f, 2.0f * s));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QtTrayIcon::QtTrayIcon() = default;
QtTrayIcon::~QtTrayIcon() = default;

bool QtTrayIcon::Add(const QString& tip, std::function<void(int)> notify, unsigned long& error) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    error = kNoTrayHost;
    return false;
  }
  icon_ = std::make_unique<QSystemTrayIcon>(ConsoleIcon());
  icon_->setToolTip(tip);
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [notify](QSystemTrayIcon::ActivationReason reason) {
                     if (!notify) return;
                     switch (reason) {
                       case QSystemTrayIcon::Context: notify(kTrayContextMenu); break;
                       case QSystemTrayIcon::Trigger: notify(kTrayLeftButtonUp); break;
                       case QSystemTrayIcon::DoubleClick: notify(kTrayLeftButtonDoubleClick); break;
                       default: break;
                     }
                   });
  icon_->show();
  return true;
}

void QtTrayIcon::SetTip(const QString& tip) {
  if (icon_) icon_->setToolTip(tip);
}

void QtTrayIcon::ShowBalloon(const QString& title, const QString& text, int timeoutMs) {
  if (icon_) icon_->showMessage(title, text, QSystemTrayIcon::Information, timeoutMs);
}

void QtTrayIcon::Remove() {
  if (icon_) icon_->hide();
  icon_.reset();
}

void FillTrayMenu(QMenu& menu, const std::vector<TrayMenuItem>& items) {
  // The information line takes no click but is there to be read: disabled entries keep the normal text colour.
  QPalette palette = menu.palette();
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
  menu.setPalette(palette);
  for (const TrayMenuItem& item : items) {
    if (item.separatorBefore) menu.addSeparator();
    QAction* action = menu.addAction(item.text);
    action->setData(item.id);
    action->setEnabled(item.enabled);
    if (item.isDefault) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
    }
  }
}

int QtTrayIcon::TrackMenu(QWidget* owner, const std::vector<TrayMenuItem>& items) {
  QMenu menu(owner);
  FillTrayMenu(menu, items);
  QAction* chosen = menu.exec(QCursor::pos());
  return chosen ? chosen->data().toInt() : 0;
}

unsigned long QtTrayIcon::HostId() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (connection) {
    // The tray host of an X screen owns the selection "_NET_SYSTEM_TRAY_S<screen>"; a restarted host takes it
    // with a new window.
    if (trayAtom_ == 0) {
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DisplayScreen());
      xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
      if (atom) trayAtom_ = atom->atom;
      std::free(atom);
    }
    if (trayAtom_ != 0) {
      xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
          connection, xcb_get_selection_owner(connection, trayAtom_), nullptr);
      const unsigned long window = owner ? owner->owner : 0;
      std::free(owner);
      if (window != 0) return window;
    }
  }
  // A host Qt reaches another way (a status-notifier watcher on the session bus).
  return QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0;
}
