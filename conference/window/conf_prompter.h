// The conference windows' message boxes and file picker behind one seam, so tests answer them.
#pragma once
#include <QString>

class QWidget;

class ConfPrompter {
 public:
  enum Icon { kInformation, kWarning, kError, kQuestion };
  virtual ~ConfPrompter() = default;
  // A question with Yes and No; true for Yes.
  virtual bool AskYesNo(QWidget* owner, const QString& caption, const QString& text) = 0;
  virtual void Message(QWidget* owner, const QString& caption, const QString& text, Icon icon) = 0;
  // An existing file; empty when cancelled. The filter is in the picker's own form ("图片 (*.jpg *.png)").
  virtual QString OpenFile(QWidget* owner, const QString& filter) = 0;
};

// Real dialogs.
class QtConfPrompter : public ConfPrompter {
 public:
  bool AskYesNo(QWidget* owner, const QString& caption, const QString& text) override;
  void Message(QWidget* owner, const QString& caption, const QString& text, Icon icon) override;
  QString OpenFile(QWidget* owner, const QString& filter) override;
};
