// The modal dialog that asks what a join needs: the access token, the 16-hex-digit network id and the name under
// which this computer shows to the other members.
#pragma once
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include "ui/flat_button.h"

class SidePrompter;

// Item ids of dialog 101.
enum : int {
  kJoinTitleLabel = 1001,
  kJoinTokenLabel = 1002,
  kJoinTokenEdit = 1003,
  kJoinNetworkLabel = 1004,
  kJoinNetworkEdit = 1005,
  kJoinNameLabel = 1006,
  kJoinNameEdit = 1007,
  kJoinTrayHintLabel = 1008,
};

// Exactly 16 characters, each 0-9, a-f or A-F.
bool IsSixteenHexDigits(const QString& text);

class CJoinDialog : public QDialog {
 public:
  CJoinDialog(QWidget* parent, const QString& token, const QString& networkId, SidePrompter* prompter);
  ~CJoinDialog() override;

  // Runs the dialog modally: QDialog::Accepted (IDOK) or Rejected; -1 when it could not be made.
  int DoModal();
  // Builds the items and fills them; also called by DoModal. True once the dialog stands.
  bool OnInitDialog();
  // Takes the three values; closes with IDOK only for a valid network id, else warns and stays open.
  void OnOK();

  // A control of the dialog by item id (tests and the caller), or null.
  QWidget* Item(int id) const;

  // After IDOK: what the user confirmed (the network id trimmed, the others as typed).
  QString token;
  QString networkId;
  QString deviceName;

 protected:
  void accept() override { OnOK(); }

 private:
  SidePrompter* m_prompter;
  bool m_initialised = false;
  QFont m_textFont, m_titleFont;
  QLabel m_title, m_tokenLabel, m_networkLabel, m_nameLabel, m_trayHint;
  QLineEdit m_tokenEdit, m_networkEdit, m_nameEdit;
  CFlatButton m_cancelButton, m_okButton;
};
