// NAS create form: creation and opening, layout, painting, the template choice and the disk line.
#include "console/nas/nas_create_wnd.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <filesystem>

#include "ui/drawing.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {

constexpr int kFormWidth = 620;
constexpr int kFormHeight = 468;
constexpr int kNameLimit = 24;  // characters
// A COLORREF holds blue in the high byte and red in the low one, so 0x19130F is red 0x0F, green
// 0x13, blue 0x19. It is passed along with the dark flag both at creation and on each theme pass.
constexpr COLORREF kFormCaption = 0x19130F;
// DT_NOPREFIX keeps an ampersand in the text as a plain character instead of an underline mark.
constexpr uint32_t kLine = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;

// Turns a position and size into the edges Rect wants: Control(22, 212, 500, 34) gives left 22,
// top 212, right 522, bottom 246.
Rect Control(int x, int y, int w, int h) { return Rect(x, y, x + w, y + h); }

// All three colour groups are set, so the field keeps the theme's colours when the form loses
// focus or the field is disabled.
void SetEditColours(QLineEdit* edit) {
  QPalette palette = edit->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, ToQColor(ThemeCardBg()));
    palette.setColor(group, QPalette::Text, ToQColor(ThemeText()));
  }
  edit->setPalette(palette);
}

}  // namespace

// The index here is the card's index and the value of selectedTemplate, and the painting and click
// loops both count to two. The sub-folder texts become directory names on disk and the label goes
// to SetNasRunning, so editing them changes more than the display.
const NasTemplate kNasTemplates[2] = {
    {"娱乐型", "影音优先：视频、音乐、照片各建目录", {"视频", "音乐", "照片", "其他"}},
    {"办公型", "文件优先：文档、项目、备份各建目录", {"文档", "项目", "备份", "共享"}},
};

// The 58 is the two outer margins of 22 plus the gap of 14. At width 620 a card is 281 wide: card
// 0 spans 22 to 303 and card 1 spans 317 to 598. Painting and hit testing both call this, so they
// cannot drift apart.
Rect TemplateCardRect(int index, int width) {
  const int c = (width - 58) / 2;
  const int left = 22 + index * (c + 14);
  return Rect(left, 96, left + c, 174);
}

bool PickFolder(SidePrompter& prompter, QWidget* owner, QString& folder) {
  return prompter.ChooseFolder(owner, QStringLiteral("选择 NAS 存放目录"), folder);
}

// Both pointers are borrowed and must outlive the form. No control exists until the first Open.
CNasCreateWnd::CNasCreateWnd(SidePrompter* prompterSeam, DesktopShell* shellSeam)
    : QWidget(nullptr), prompter(prompterSeam), shell(shellSeam) {}

CNasCreateWnd::~CNasCreateWnd() = default;

// Folder and name count only on the call that creates the form; later calls keep what the user
// typed and the chosen template. A null main window is accepted and leaves the form without a
// parent and uncentred.
void CNasCreateWnd::Open(NasHost* mainWindow, const QString& folder, const QString& name) {
  owner = mainWindow;
  QWidget* ownerWidget = mainWindow ? mainWindow->HostWindow() : nullptr;
  const Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
  if (!created) {
    setParent(ownerWidget, flags);
    setWindowTitle(QStringLiteral("创建 NAS 服务"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The size must be set before CreateControls, which lays the controls out from the current
    // width and height.
    setGeometry(0, 0, kFormWidth, kFormHeight);
    if (!CreateControls()) return;
    created = true;
    // Connected inside the creation branch only; connecting again on a later Open would run each
    // handler twice per click.
    GetMessageMap();
    folderEdit->setText(folder);
    nameEdit->setText(name.isEmpty() ? QStringLiteral("Quelmora NAS") : name);
  } else if (parentWidget() != ownerWidget) {
    // The flags are passed again because setParent without them would turn the form into an
    // embedded child. Reparenting also hides it, which the show below undoes.
    setParent(ownerWidget, flags);
  }
  // Disk space and theme may have changed while the form was hidden, so both are refreshed on
  // every Open.
  UpdateDiskLine();
  ApplyTheme();
  if (ownerWidget) {
    const QRect frame = ownerWidget->frameGeometry();
    // With an owner at left 100 and 1000 wide, the form lands at 100 + (1000 - 620) / 2 = 290. An
    // owner smaller than the form gives a negative offset, which still centres it.
    move(frame.left() + (frame.width() - width()) / 2, frame.top() + (frame.height() - height()) / 2);
  }
  show();
  raise();
  activateWindow();
  update();
}

// The fonts come first because the fields and buttons take fontBody. The fields are children of
// the form, so Qt deletes them with it.
bool CNasCreateWnd::CreateControls() {
  CreateUiFont(fontBody, 9, false, kUiFaceName);
  CreateUiFont(fontTitle, 13, true, kUiFaceName);
  CreateUiFont(fontSmall, 8, false, kUiFaceName);
  CreateUiFont(fontCardTitle, 10, true, kUiFaceName);
  CreateUiFont(fontCardText, 8, false, kUiFaceName);
  folderEdit = new QLineEdit(this);
  nameEdit = new QLineEdit(this);
  folderEdit->setProperty(kCommandIdProperty, IDC_NAS_FOLDER);
  nameEdit->setProperty(kCommandIdProperty, IDC_NAS_NAME);
  for (QLineEdit* edit : {folderEdit, nameEdit}) {
    edit->setFrame(false);
    edit->setFont(fontBody);
    edit->show();
  }
  // Set before Open fills the field, so a longer name passed in is cut to the limit as well.
  nameEdit->setMaxLength(kNameLimit);
  if (!CreateSideButtons(this, fontBody,
                         {{&browseButton, IDC_NAS_BROWSE, "选择…", CFlatButton::kNormal},
                          {&createButton, IDC_NAS_CREATE, "创建并启动", CFlatButton::kPrimary},
                          {&cancelButton, IDC_NAS_CANCEL, "取消", CFlatButton::kNormal}}))
    return false;
  ApplyDarkCaption(this, LightTheme == 0, kFormCaption);
  Layout(width(), height());
  return true;
}

void CNasCreateWnd::GetMessageMap() {
  connect(&browseButton, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(&createButton, &QPushButton::clicked, this, [this] { OnCreateNas(); });
  connect(&cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CNasCreateWnd::ApplyTheme() {
  for (CFlatButton* button : {&browseButton, &createButton, &cancelButton}) button->SetLightLook(LightTheme != 0);
  SetEditColours(folderEdit);
  SetEditColours(nameEdit);
  ApplyDarkCaption(this, LightTheme == 0, kFormCaption);
}

// Controls follow the right and bottom edges: at 620 x 468 the create button spans 466 to 598 and
// cancel 364 to 456, both from top 410. The field tops must stay in step with the fixed caption
// positions in paintEvent. Without fields yet, a resize does nothing.
void CNasCreateWnd::Layout(int w, int h) {
  if (!folderEdit) return;
  folderEdit->setGeometry(Control(22, 212, w - 120, 34).ToQRect());
  browseButton.setGeometry(Control(w - 90, 212, 68, 34).ToQRect());
  nameEdit->setGeometry(Control(22, 318, w - 44, 34).ToQRect());
  createButton.setGeometry(Control(w - 154, h - 58, 132, 36).ToQRect());
  cancelButton.setGeometry(Control(w - 256, h - 58, 92, 36).ToQRect());
}

void CNasCreateWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Layout(width(), height());
  update();
}

void CNasCreateWnd::paintEvent(QPaintEvent*) {
  if (!created) return;
  QPainter painter(this);
  const int w = width();
  const int h = height();
  FillSolidRect(painter, Rect(0, 0, w, h), ThemeWindowBg());
  GdiFrameRect(painter, Rect(0, 0, w, h), ThemeBorder());
  // Inset by one pixel so the frame drawn just before stays visible around the header.
  FillSolidRect(painter, Rect(1, 1, w - 1, 62), ThemePanelBg());
  DrawTextWithFont(painter, QStringLiteral("创建 NAS 服务"), Rect(22, 10, w - 22, 34), ThemeText(), fontTitle, kLine);
  DrawTextWithFont(painter, QStringLiteral("把本机一块目录分享给网内成员，电脑和手机都能直接浏览、播放"),
                   Rect(22, 31, w - 22, 53), ThemeMutedText(), fontSmall, kLine | DT_END_ELLIPSIS);
  DrawTextWithFont(painter, QStringLiteral("选择模板"), Rect(22, 72, w - 22, 92), ThemeText(), fontBody, kLine);
  for (int i = 0; i < 2; ++i) {
    const Rect card = TemplateCardRect(i, w);
    const bool selected = i == selectedTemplate;
    const COLORREF fill = selected ? ThemeCardBg() : ThemePanelBg();
    GdiRoundRect(painter, card, 20, 20, fill, fill);
    GdiFrameRect(painter, card, selected ? ThemeAccent() : ThemeBorder());
    DrawTextWithFont(painter, QString::fromUtf8(kNasTemplates[i].label),
                     Rect(card.left + 14, card.top + 10, card.right - 14, card.top + 34),
                     selected ? ThemeAccent() : ThemeText(), fontCardTitle, kLine);
    // Uses word wrap instead of kLine, whose single-line flag would keep the description from
    // breaking.
    DrawTextWithFont(painter, QString::fromUtf8(kNasTemplates[i].cardText),
                     Rect(card.left + 14, card.top + 36, card.right - 14, card.bottom - 8), ThemeMutedText(),
                     fontCardText, DT_WORDBREAK | DT_NOPREFIX);
  }
  DrawTextWithFont(painter, QStringLiteral("存放目录"), Rect(22, 190, w - 22, 208), ThemeText(), fontBody, kLine);
  DrawTextWithFont(painter, diskLine, Rect(22, 250, w - 22, 270), ThemeMutedText(), fontSmall,
                   kLine | DT_END_ELLIPSIS);
  DrawTextWithFont(painter, QStringLiteral("NAS 名称（显示在网页和成员列表里）"), Rect(22, 296, w - 22, 316),
                   ThemeText(), fontBody, kLine);
  // The port is written into the text, so a change of kNasSitePort must be repeated here.
  DrawTextWithFont(painter, QStringLiteral("端口 9750，只对同一网络内的成员开放；创建后可在服务窗口里停止或改目录"),
                   Rect(22, 364, w - 22, 384), ThemeMutedText(), fontSmall, kLine | DT_END_ELLIPSIS);
  (void)h;
}

// Any mouse button selects a card; a press outside both goes to the base class.
void CNasCreateWnd::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  for (int i = 0; i < 2; ++i) {
    if (TemplateCardRect(i, width()).Contains(p.x(), p.y())) {
      selectedTemplate = i;
      update();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

// Works from the trimmed field text, so the fields must exist. A folder that does not exist yet
// gets the unreadable message, although OnCreateNas may still be able to make it.
void CNasCreateWnd::UpdateDiskLine() {
  const QString folder = folderEdit->text().trimmed();
  if (folder.isEmpty()) {
    diskLine = QStringLiteral("先选一个存放目录，NAS 里的文件都放在这里");
  } else {
    std::error_code ec;
    // The error_code overload reports a bad path through ec instead of throwing out of an event
    // handler.
    const std::filesystem::space_info space = std::filesystem::space(folder.toStdString(), ec);
    if (ec)
      diskLine = QStringLiteral("这个目录还读不到磁盘信息，确认路径是否存在");
    else
      diskLine = QStringLiteral("该磁盘空闲 %1 / 共 %2")
                     .arg(FormatByteSize(static_cast<int64_t>(space.available)),
                          FormatByteSize(static_cast<int64_t>(space.capacity)));
  }
  update();
}

void CNasCreateWnd::OnBrowse() {
  // The current text is handed in as the picker's starting value, and a cancelled pick returns
  // before the field or disk line is touched.
  QString folder = folderEdit->text();
  if (!PickFolder(*prompter, this, folder)) return;
  folderEdit->setText(folder);
  UpdateDiskLine();
}

// Only hides: the controls, typed texts and template choice remain for the next Open.
void CNasCreateWnd::OnCancel() { hide(); }
