// The small modal dialog that asks for a member's six-digit desktop code before the viewer connects. The code is
// only held in memory and handed to the caller.
#pragma once
#include <QDialog>
#include <QFont>
#include <QString>
#include <functional>

class CFlatButton;
class QLabel;
class QLineEdit;

class CDeskCodeDialog : public QDialog {
 public:
  // Shows a warning box; replaced by tests.
  using Warn = std::function<void(QWidget* parent, const QString& text, const QString& caption)>;

  CDeskCodeDialog(QWidget* parent, const QString& peerName, Warn warn = {});
  ~CDeskCodeDialog() override;

  // Builds the controls; run by the constructor.
  bool OnInitDialog();
  // Enter and the connect button.
  void OnOK();

  // The entered code after the dialog closed with Accepted; empty before.
  const QString& Code() const { return code; }
  QLineEdit* Edit() const { return edit; }
  CFlatButton* OkButton() const { return okButton; }
  CFlatButton* CancelButton() const { return cancelButton; }
  QLabel* Head() const { return head; }
  QLabel* Body() const { return body; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void GetMessageMap();
  void OnCtlColor();
  int DialogX(int units) const;
  int DialogY(int units) const;

  QString peerName;
  QString code;
  QFont bodyFont, headFont;
  int baseX = 7, baseY = 16;
  Warn warn;
  QLabel* head = nullptr;
  QLabel* body = nullptr;
  QLineEdit* edit = nullptr;
  CFlatButton* okButton = nullptr;
  CFlatButton* cancelButton = nullptr;
};
