// The desktop's own message boxes, pickers and shell behind the side windows' seams.
#include "console/fileshare/side_window_seams.h"

#include "ui/box_buttons.h"
#include "ui/flat_button.h"
#include "ui/theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

// Puts Qt's dialogs, desktop services and the session bus behind the prompter and shell calls that
// the side windows make, and builds those windows' button rows. Dialogs block until answered and
// reduce the outcome to a small result: the message box compares the clicked button with the ones
// it added, and the pickers write to the caller's string only on success. The shell calls return
// false when a request is not accepted, which lets callers such as the open handler tell the user.
SideBoxResult QtSidePrompter::MessageBox(QWidget* owner, const QString& text, const QString& caption,
                                         SideBoxIcon icon, SideBoxButtons buttons) {
  QMessageBox box(owner);
  box.setWindowTitle(caption);
  // Texts carry file names from other machines: never guessed as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  switch (icon) {
    case SideBoxIcon::Information: box.setIcon(QMessageBox::Information); break;
    case SideBoxIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case SideBoxIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case SideBoxIcon::Question: box.setIcon(QMessageBox::Question); break;
  }
  QAbstractButton* yes = nullptr;
  QAbstractButton* no = nullptr;
  if (buttons == SideBoxButtons::YesNo) {
    yes = box.addButton(QMessageBox::Yes);
    no = box.addButton(QMessageBox::No);
  } else {
    box.addButton(QMessageBox::Ok);
  }
  NameStandardButtons(box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (buttons == SideBoxButtons::YesNo) {
    if (clicked && clicked == yes) return SideBoxResult::Yes;
    if (clicked && clicked == no) return SideBoxResult::No;
    return SideBoxResult::Cancel;
  }
  return clicked ? SideBoxResult::Ok : SideBoxResult::Cancel;
}

// Returns false on cancel or when the chosen name does not exist, leaving path untouched.
bool QtSidePrompter::ChooseOpenFile(QWidget* owner, QString& path) {
  QString chosen = QFileDialog::getOpenFileName(owner, QString(), QString(), QStringLiteral("所有文件 (*)"));
  if (chosen.isEmpty() || !QFileInfo::exists(chosen)) return false;
  path = chosen;
  return true;
}

// On entry folder is where the dialog starts; it is replaced only when a folder is picked.
bool QtSidePrompter::ChooseFolder(QWidget* owner, const QString& title, QString& folder) {
  QString chosen = QFileDialog::getExistingDirectory(owner, title, folder);
  if (chosen.isEmpty()) return false;
  folder = chosen;
  return true;
}

// Building the URL from a local path keeps characters such as # and ? as part of the file name
// instead of URL syntax.
bool XdgDesktopShell::OpenPath(const QString& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool XdgDesktopShell::OpenUrl(const QString& url) {
  // Strict parsing rejects malformed text, where Qt's default mode would try to repair it. Empty
  // text is invalid too and returns false.
  QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  return QDesktopServices::openUrl(parsed);
}

bool XdgDesktopShell::ShowInFolder(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Blocks the calling thread for up to 3000 ms. An error reply or a timeout is not reported but
    // falls through to opening the folder, as does a missing session bus; for /data/in/a.txt that
    // opens /data/in.
    QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
  }
  // No file manager that selects items: open the folder itself.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// Stops at the first button that cannot be created and returns false; the ones before it stay
// created. Each button starts in the same 10 by 10 rectangle at the origin, so the window must
// position them afterwards. The light or dark look is taken from the theme at the time of the
// call, so a later theme change has to be applied to the buttons separately.
bool CreateSideButtons(QWidget* window, const QFont& font, std::initializer_list<SideButtonSpec> buttons) {
  for (const SideButtonSpec& spec : buttons) {
    if (!spec.button->Create(QString::fromUtf8(spec.text), Rect(0, 0, 10, 10), window, spec.id)) return false;
    spec.button->SetStyle(spec.style);
    spec.button->setFont(font);
    spec.button->SetLightLook(LightTheme != 0);
  }
  return true;
}
