// The stand-in main window: a title, a status line and the palette's window background.
#include "console/app/main_frame_stand_in.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "console/app/main_frame_handover.h"
#include "console/ui/colorref.h"
#include "console/ui/theme.h"

// The widget is built in two steps: the constructor leaves both label pointers null, and Create
// fills them. Show requests come in as posted events through customEvent, and closing the window
// ends the event loop.
CMainFrameStandIn::CMainFrameStandIn() = default;

// Runs before the members and the QWidget base are torn down, so the handle goes while the widget
// is still whole.
CMainFrameStandIn::~CMainFrameStandIn() { handle_.Release(); }

bool CMainFrameStandIn::Create(const QString& title, int x, int y, int width, int height) {
  setWindowTitle(title);
  setGeometry(x, y, width, height);
  QPalette pal = palette();
  // The theme colours are read once here; a later theme change does not reach this window.
  pal.setColor(QPalette::Window, ToQColor(ThemeWindowBg()));
  pal.setColor(QPalette::WindowText, ToQColor(ThemeText()));
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(title, this);
  QFont big = title_->font();
  big.setPixelSize(32);
  big.setBold(true);
  title_->setFont(big);
  title_->setAlignment(Qt::AlignCenter);
  status_ = new QLabel(this);
  status_->setAlignment(Qt::AlignCenter);
  QPalette muted = status_->palette();
  muted.setColor(QPalette::WindowText, ToQColor(ThemeMutedText()));
  status_->setPalette(muted);
  // Equal stretches above and below keep the two labels in the vertical middle at any height.
  layout->addStretch(1);
  layout->addWidget(title_);
  layout->addWidget(status_);
  layout->addStretch(1);
  return true;
}

void CMainFrameStandIn::RestorePlacement() {}

// A base of "out/a" gives "out/a-0.png". The image is written before the call returns, because the
// start-up ends right after it.
void CMainFrameStandIn::RunScreenshotMode(const QString& base) {
  grab().save(base + QStringLiteral("-0.png"), "PNG");
}

void CMainFrameStandIn::RunDeskTestMode(const QString& peer, const QString& code, const QString& base) {
  (void)peer;
  (void)code;
  QFile file(base + QStringLiteral("-error.txt"));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write("no desktop viewer in this window\n");
  // Deferred to the first pass of the event loop: a quit asked for before exec() runs would have
  // no effect.
  QTimer::singleShot(0, this, [this] { close(); });
}

void CMainFrameStandIn::OnShowConsoleRequest() {
  // Clears only the minimized bit, so a maximized window comes back maximized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CMainFrameStandIn::SetStatusText(const QString& text) {
  // There is no label before Create; a text set that early is dropped.
  if (status_) status_->setText(text);
}

void CMainFrameStandIn::customEvent(QEvent* event) {
  if (static_cast<int>(event->type()) == WM_APP_SHOW_CONSOLE) OnShowConsoleRequest();
}

void CMainFrameStandIn::closeEvent(QCloseEvent* event) {
  // Without the main window's tray icon nothing could bring a hidden window back: closing ends the console.
  event->accept();
  QCoreApplication::quit();
}
