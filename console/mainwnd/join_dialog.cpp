// The join dialog: its items at the template's places, the prefilled texts and the network-id check of OK.
#include "console/mainwnd/join_dialog.h"

#include <unistd.h>

#include <QPalette>

#include "console/fileshare/side_window_seams.h"
#include "ui/colorref.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Dialog units of the template's 9-point font, as pixels at the screen's DPI.
int Dx(int du) { return ScaleDpi(du * 7 / 4); }
// Vertical units are eighths of the font height and horizontal ones quarters of its average width:
// the factors 2 and 7/4 stand for a 16 by 7 pixel character before ScaleDpi.
int Dy(int du) { return ScaleDpi(du * 2); }
// The width is the distance between two converted edges, so rectangles sharing an edge in units
// still share it in pixels. Before DPI scaling, x 14 and width 230 give 427 - 24 = 403, where
// converting 230 alone would give 402.
QRect Du(int x, int y, int w, int h) { return QRect(Dx(x), Dy(y), Dx(x + w) - Dx(x), Dy(y + h) - Dy(y)); }

QString HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is kept back, so a name that fills the rest is still
  // terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return QString();
  return QString::fromLocal8Bit(buf);
}

}  // namespace

// Does not trim: a blank at either end makes the text fail, which is why OnOK trims first.
bool IsSixteenHexDigits(const QString& text) {
  if (text.size() != 16) return false;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only stores the values; the items are set up in OnInitDialog. The prompter is not owned and may
// be null.
CJoinDialog::CJoinDialog(QWidget* parent, const QString& tokenText, const QString& networkIdText,
                         SidePrompter* prompter)
    : QDialog(parent), token(tokenText), networkId(networkIdText), m_prompter(prompter) {}

// The items are members as well as children of the dialog. Members are destroyed before the
// QDialog base and leave its child list then, so Qt does not delete them a second time.
CJoinDialog::~CJoinDialog() = default;

// Finds labels and edits only after OnInitDialog has parented them. A widget without the property
// reads as 0, so 0 cannot serve as an id.
QWidget* CJoinDialog::Item(int id) const {
  for (QWidget* w : findChildren<QWidget*>())
    if (w->property(kCommandIdProperty).toInt() == id) return w;
  return nullptr;
}

bool CJoinDialog::OnInitDialog() {
  // A second call, such as DoModal after a direct one, must not overwrite what the user has typed.
  if (m_initialised) return true;
  m_initialised = true;
  setWindowTitle(U("加入Quelmora网络"));
  setModal(true);
  setFixedSize(Dx(258), Dy(184));

  CreateUiFont(m_textFont, 9, false, kUiFaceName);
  CreateUiFont(m_titleFont, 13, true, kUiFaceName);

  struct LabelSpec {
    QLabel* label;
    int id;
    QRect rect;
    const char* text;
  };
  const LabelSpec labels[] = {
      {&m_title, kJoinTitleLabel, Du(14, 10, 230, 16), "接入广域网私有网络"},
      {&m_tokenLabel, kJoinTokenLabel, Du(14, 34, 230, 9), "访问令牌（在控制台获取）"},
      {&m_networkLabel, kJoinNetworkLabel, Du(14, 64, 230, 9), "网络 ID（16 位十六进制）"},
      {&m_nameLabel, kJoinNameLabel, Du(14, 94, 230, 9), "本机名称"},
      {&m_trayHint, kJoinTrayHintLabel, Du(14, 126, 230, 10), "也可以随时右键托盘图标 →「加入网络」"},
  };
  const QColor text = ToQColor(ThemeText());
  const QColor muted = ToQColor(ThemeMutedText());
  for (const LabelSpec& l : labels) {
    l.label->setParent(this);
    l.label->setProperty(kCommandIdProperty, l.id);
    l.label->setTextFormat(Qt::PlainText);
    l.label->setText(U(l.text));
    l.label->setGeometry(l.rect);
    l.label->setFont(l.id == kJoinTitleLabel ? m_titleFont : m_textFont);
    QPalette p = l.label->palette();
    p.setColor(QPalette::WindowText, l.id == kJoinTitleLabel ? text : muted);
    l.label->setPalette(p);
  }

  struct EditSpec {
    QLineEdit* edit;
    int id;
    QRect rect;
  };
  // Each edit starts 11 units below its label (34 and 45, 64 and 75, 94 and 105); move them in
  // pairs.
  const EditSpec edits[] = {
      {&m_tokenEdit, kJoinTokenEdit, Du(14, 45, 230, 13)},
      {&m_networkEdit, kJoinNetworkEdit, Du(14, 75, 230, 13)},
      {&m_nameEdit, kJoinNameEdit, Du(14, 105, 230, 13)},
  };
  for (const EditSpec& e : edits) {
    e.edit->setParent(this);
    e.edit->setProperty(kCommandIdProperty, e.id);
    e.edit->setGeometry(e.rect);
    e.edit->setFont(m_textFont);
    QPalette p = e.edit->palette();
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Base, ToQColor(ThemeCardBg()));
    e.edit->setPalette(p);
  }
  // The access token is a secret: shown only while it is being typed, like a password.
  m_tokenEdit.setEchoMode(QLineEdit::PasswordEchoOnEdit);
  m_tokenEdit.setText(token);
  m_networkEdit.setText(networkId);
  const QString host = HostName();
  if (!host.isEmpty()) m_nameEdit.setText(host);

  m_cancelButton.Create(U("取消"), Rect::FromQRect(Du(128, 150, 56, 20)), this, 2);
  m_cancelButton.SetStyle(CFlatButton::kNormal);
  m_cancelButton.setFont(m_textFont);
  // Dialog buttons are auto-default otherwise, and Enter would press Cancel while it has the
  // focus.
  m_cancelButton.setAutoDefault(false);
  m_okButton.Create(U("确定"), Rect::FromQRect(Du(190, 150, 56, 20)), this, 1);
  m_okButton.SetStyle(CFlatButton::kPrimary);
  m_okButton.setFont(m_textFont);
  // Enter in an edit presses this button and so goes through the check in OnOK.
  m_okButton.setDefault(true);
  QObject::connect(&m_okButton, &QPushButton::clicked, this, [this] { OnOK(); });
  QObject::connect(&m_cancelButton, &QPushButton::clicked, this, [this] { reject(); });

  QPalette back = palette();
  back.setColor(QPalette::Window, ToQColor(ThemePanelBg()));
  setPalette(back);
  setAutoFillBackground(true);

  // The fixed size set above is already final here, so half of it centres the dialog on the
  // owner's frame. Without an owner the position is left to the window system.
  if (QWidget* owner = parentWidget()) {
    const QRect p = owner->frameGeometry();
    move(p.center() - QPoint(width() / 2, height() / 2));
  }
  m_tokenEdit.setFocus();
  return true;
}

void CJoinDialog::OnOK() {
  // The members are overwritten before the check, so after a warning followed by Cancel they hold
  // unconfirmed text; use them only when the result is Accepted.
  token = m_tokenEdit.text();
  networkId = m_networkEdit.text().trimmed();
  deviceName = m_nameEdit.text();
  if (IsSixteenHexDigits(networkId)) {
    // Must be done(), not accept(): accept() is overridden to call OnOK and would recurse without
    // end.
    done(QDialog::Accepted);
    return;
  }
  // Without a prompter the dialog simply stays open.
  if (m_prompter)
    m_prompter->MessageBox(this, U("网络 ID 必须是 16 位十六进制字符"), U("参数不正确"), SideBoxIcon::Warning,
                           SideBoxButtons::Ok);
}

// The items are filled only the first time, so a repeated run shows the texts as they were left.
int CJoinDialog::DoModal() {
  if (!OnInitDialog()) return -1;
  return exec();
}
