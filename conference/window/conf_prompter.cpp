// Message boxes and the file picker of the conference windows.
#include "conference/window/conf_prompter.h"

#include <QFileDialog>
#include <QMessageBox>

#include "ui/box_buttons.h"

// Shows the conference windows' questions, messages and file picker as modal Qt dialogs, each call
// returning once the user has answered.
bool QtConfPrompter::AskYesNo(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
  // Pressing Enter without choosing a button must not confirm, since the callers ask before ending
  // a conference or clearing its records.
  box.setDefaultButton(QMessageBox::No);
  NameStandardButtons(box);
  return box.exec() == QMessageBox::Yes;
}

void QtConfPrompter::Message(QWidget* owner, const QString& caption, const QString& text, Icon icon) {
  QMessageBox::Icon i = icon == kWarning  ? QMessageBox::Warning
                        : icon == kError  ? QMessageBox::Critical
                        : icon == kQuestion ? QMessageBox::Question
                                            : QMessageBox::Information;
  QMessageBox box(i, caption, text, QMessageBox::Ok, owner);
  // Without this Qt guesses the format, and text that looks like markup would be rendered instead
  // of shown.
  box.setTextFormat(Qt::PlainText);
  NameStandardButtons(box);
  box.exec();
}

QString QtConfPrompter::OpenFile(QWidget* owner, const QString& filter) {
  return QFileDialog::getOpenFileName(owner, QString(), QString(), filter);
}
