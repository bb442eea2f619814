// The desktop code dialog.
#include "desk/window/desk_code_dialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpressionValidator>

#include "ui/box_buttons.h"
#include "ui/colorref.h"
#include "ui/flat_button.h"
#include "ui/owner_draw_button.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {

// Builds a fixed-size modal dialog inside its constructor and keeps the accepted code for the
// caller. The constructor first settles the warning callback, then OnInitDialog measures the
// dialog units, creates the controls and only after that colours and connects them, since both
// steps dereference the control pointers. OnOK strips the blanks and either stores the code and
// accepts, or warns and leaves the dialog open; cancelling rejects without touching the stored
// code.
constexpr COLORREF Hex(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

COLORREF Background() { return LightTheme ? Hex(0xF6F8FB) : Hex(0x0F1319); }
COLORREF TextColour() { return LightTheme ? Hex(0x1F2937) : Hex(0xE5E7EB); }
COLORREF EditBackground() { return LightTheme ? Hex(0xEDF2F8) : Hex(0x1B212B); }

const QString kCaption = QStringLiteral("查看桌面");

}  // namespace

CDeskCodeDialog::CDeskCodeDialog(QWidget* parent, const QString& name, Warn w)
    : QDialog(parent), peerName(name), warn(std::move(w)) {
  // Filling in a default here lets OnOK call warn unconditionally; an empty std::function would
  // throw when called.
  if (!warn) {
    warn = [](QWidget* p, const QString& text, const QString& caption) {
      QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, p);
      NameStandardButtons(box);
      box.exec();
    };
  }
  setModal(true);
  OnInitDialog();
}

CDeskCodeDialog::~CDeskCodeDialog() = default;

// A horizontal unit is a quarter of baseX. Multiplying first keeps the fraction: with baseX 7, 16
// units are 112 / 4 = 28 pixels.
int CDeskCodeDialog::DialogX(int units) const { return units * baseX / 4; }
int CDeskCodeDialog::DialogY(int units) const { return units * baseY / 8; }

bool CDeskCodeDialog::OnInitDialog() {
  setWindowTitle(kCaption);
  CreateUiFont(bodyFont, 9, false, kUiFaceName);
  CreateUiFont(headFont, 12, true, kUiFaceName);
  // Dialog units come from the template's font, as the window system measures them.
  QFont templateFont;
  CreateUiFont(templateFont, 9, false, QStringLiteral("Microsoft YaHei UI"));
  QFontMetrics fm(templateFont);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The string has 52 letters, so dividing by 26 gives twice the average width, and adding 1
  // before halving rounds it: an advance of 390 gives 15, then 16 / 2 = 8. The floor of 1 keeps
  // the layout from collapsing to zero.
  baseX = std::max(1, (fm.horizontalAdvance(letters) / 26 + 1) / 2);
  baseY = std::max(1, fm.height());
  setFixedSize(DialogX(300), DialogY(150));

  head = new QLabel(QStringLiteral("输入对方的桌面授权码"), this);
  head->setProperty(kCommandIdProperty, 1030);
  head->setGeometry(DialogX(16), DialogY(12), DialogX(268), DialogY(18));
  head->setFont(headFont);

  body = new QLabel(QStringLiteral("要查看 %1 的桌面，请输入它「设置 → 查看桌面授权码」里的 6 位数字").arg(peerName), this);
  body->setProperty(kCommandIdProperty, 1031);
  body->setGeometry(DialogX(16), DialogY(36), DialogX(268), DialogY(22));
  body->setWordWrap(true);
  body->setFont(bodyFont);

  edit = new QLineEdit(this);
  edit->setProperty(kCommandIdProperty, 1032);
  edit->setGeometry(DialogX(16), DialogY(66), DialogX(268), DialogY(16));
  edit->setFont(bodyFont);
  edit->setAlignment(Qt::AlignCenter);
  edit->setMaxLength(6);
  // Digits only; blanks of a pasted code are let in and removed at OK.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9 ]*")), edit));
  edit->setFrame(false);

  cancelButton = new CFlatButton(this);
  // These rectangles hold right and bottom edges, where setGeometry takes width and height. The
  // second button ends at unit 284, flush with the field's 16 + 268.
  cancelButton->Create(QStringLiteral("取消"), Rect(DialogX(158), DialogY(112), DialogX(218), DialogY(134)), this, 2);
  cancelButton->SetStyle(CFlatButton::kNormal);
  okButton = new CFlatButton(this);
  okButton->Create(QStringLiteral("连接"), Rect(DialogX(224), DialogY(112), DialogX(284), DialogY(134)), this, 1);
  okButton->SetStyle(CFlatButton::kPrimary);
  okButton->setDefault(true);
  okButton->setAutoDefault(true);
  // An auto-default button takes over Enter while it has the focus, so this is turned off for
  // cancel.
  cancelButton->setAutoDefault(false);

  OnCtlColor();
  GetMessageMap();
  ApplyDarkCaption(this, true, Hex(0x0F1319));
  if (parentWidget()) {
    // The top-level window's geometry is in screen coordinates; that of a nested parent would be
    // relative to its own parent.
    QRect pr = parentWidget()->window()->geometry();
    move(pr.center() - QPoint(width() / 2, height() / 2));
  }
  edit->setFocus();
  return true;
}

// Enter reaches the connect button as the dialog's default button.
void CDeskCodeDialog::GetMessageMap() {
  connect(okButton, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
}

void CDeskCodeDialog::OnCtlColor() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ToQColor(Background()));
  pal.setColor(QPalette::WindowText, ToQColor(TextColour()));
  setPalette(pal);
  for (QLabel* label : {head, body}) {
    QPalette lp = label->palette();
    lp.setColor(QPalette::Window, ToQColor(Background()));
    lp.setColor(QPalette::WindowText, ToQColor(TextColour()));
    label->setPalette(lp);
  }
  // A line edit paints with Base and Text, not with the Window roles used for the labels.
  QPalette ep = edit->palette();
  ep.setColor(QPalette::Base, ToQColor(EditBackground()));
  ep.setColor(QPalette::Text, ToQColor(TextColour()));
  edit->setPalette(ep);
  edit->setAutoFillBackground(true);
}

void CDeskCodeDialog::OnOK() {
  QString text = edit->text().trimmed();
  text.remove(QLatin1Char(' '));
  // Only the length is tested, after the blanks are gone: "12 456" leaves five characters and is
  // refused. Typed input is already held to digits and blanks by the validator.
  if (text.size() >= 6) {
    // Stored before accept, so the code is there once the caller sees the dialog accepted.
    code = text;
    accept();
    return;
  }
  warn(this, QStringLiteral("授权码是 6 位数字，请完整输入。"), kCaption);
}

void CDeskCodeDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ToQColor(Background()));
}
