// ui-gallery <folder>: renders every control, state, icon and avatar of the drawing kit in the dark and
// the light theme into <folder>/gallery-dark.png and gallery-light.png, for people to look at.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ui/drawing.h"
#include "ui/flat_button.h"
#include "ui/icon_button.h"
#include "ui/member_list.h"
#include "ui/network_list_box.h"
#include "ui/session_list.h"
#include "ui/theme.h"
#include "ui/tile_button.h"
#include "ui/ui_fonts.h"
#include "tests/support/gui/gallery_main.h"

namespace {

// Controls wait here between their creation and the moment the sheet is shown. The pointers belong
// to one sheet, so MakeSheet empties the list before that sheet is destroyed.
std::vector<QWidget*> hovered;

// Hover as the pointer gives it: a real mouse move over the control, once the sheet is on screen.
void Hover(QWidget* w) { hovered.push_back(w); }

// sendEvent delivers the move before it returns, so the control has handled it by the time the
// sheet is grabbed. The centre is given both in the control's own coordinates and in global ones,
// as QMouseEvent expects.
void MoveOver(QWidget* w) {
  QPointF centre(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent move(QEvent::MouseMove, centre, w->mapToGlobal(centre), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &move);
}

// WA_OpaquePaintEvent tells Qt not to clear the background first, so paintEvent has to cover the
// whole rectangle itself. That is why it begins with a full fill in the window colour; without it,
// stale pixels could show between the drawings.
class Sheet : public QWidget {
 public:
  Sheet() { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ToQColor(ThemeWindowBg()));
    // Icons: every id in the accent and the text colour at three sizes.
    for (int id = 0; id < kIconCount; ++id) {
      // Each icon has a column 60 wide, and the largest drawing takes 48 of it. On the 1200-wide
      // sheet, id 18 starts at 1100 and ends at 1148, while id 19 would end at 1208, past the
      // edge. More than 19 icons therefore need a wider sheet or a second row.
      int x = 20 + id * 60;
      PaintIcon(p, id, Rect(x, 20, x + 24, 44), ThemeText(), 2.0f);
      PaintIcon(p, id, Rect(x, 54, x + 48, 102), ThemeAccent(), 2.5f);
      PaintIcon(p, id, Rect(x, 112, x + 16, 128), ThemeMutedText(), 1.5f);
      DrawTextWithFont(p, QString::number(id), Rect(x, 132, x + 48, 148), ThemeMutedText(), UiFontSmall(),
                       DT_SINGLELINE);
    }
    // Avatars: computer and phone discs at three sizes, and a picture avatar.
    int x = 20;
    // x moves on by the disc size plus a gap of 16: the discs start at 20, 58, 106 and 186, and x
    // ends at 302. Everything below in this method is placed from that final x, so adding a size
    // here shifts the picture avatar, the rounded box and the font samples to the right.
    for (int size : {22, 32, 64, 100}) {
      AlphaBlitBitmap(p, MakeRoundAvatar(false, QString(), size), Rect(x, 160, x + size, 160 + size));
      AlphaBlitBitmap(p, MakeRoundAvatar(true, QString(), size), Rect(x, 270, x + size, 270 + size));
      x += size + 16;
    }
    // Without a picture the space from x to x + 100 stays empty, because the items after it keep
    // their offsets.
    if (!picturePath.isEmpty()) {
      AlphaBlitBitmap(p, MakeRoundAvatar(false, picturePath, 100), Rect(x, 160, x + 100, 260));
    }
    FillRoundRect(p, Rect(x + 120, 160, x + 220, 200), 8, ThemeCardBg());
    DrawTextWithFont(p, QStringLiteral("FillRoundRect 圆角"), Rect(x + 120, 160, x + 220, 200), ThemeText(),
                     UiFontBody(), DT_CENTERED);
    DrawTextWithFont(p, QStringLiteral("标题 Title"), Rect(x + 240, 160, x + 460, 190), ThemeText(), UiFontTitle(),
                     DT_SINGLELINE);
    DrawTextWithFont(p, QStringLiteral("小标题 Heading"), Rect(x + 240, 192, x + 460, 212), ThemeText(),
                     UiFontHeading(), DT_SINGLELINE);
    DrawTextWithFont(p, QStringLiteral("正文 Body 0123"), Rect(x + 240, 214, x + 460, 232), ThemeText(), UiFontBody(),
                     DT_SINGLELINE);
    DrawTextWithFont(p, QStringLiteral("等宽 Mono 10.0.0.1"), Rect(x + 240, 234, x + 460, 252), ThemeMutedText(),
                     UiFontMono(), DT_SINGLELINE);
  }

 public:
  QString picturePath;
};

// The theme is a global that the paint code reads through the Theme functions, so it is set before
// any control is made and stays set after the return. The work then runs in a fixed order: build
// the controls, show the sheet, replay the hovers, grab and save.
void MakeSheet(bool light, const QString& folder, const QString& picture) {
  LightTheme = light ? 1 : 0;
  Sheet sheet;
  sheet.picturePath = picture;
  sheet.resize(1200, 1000);

  // Flat buttons: styles by state, then the glyph buttons.
  const char* styleNames[] = {"主要", "普通", "危险"};
  std::vector<CFlatButton*> buttons;
  for (int style = 0; style < 3; ++style) {
    // The column gives the state: 0 idle, 1 hovered, 2 held down, 3 disabled; the row gives the
    // style. For style 2 in state 1 the button covers x 130 to 230 and y 478 to 512, with id 2021.
    for (int state = 0; state < 4; ++state) {
      auto* b = new CFlatButton(&sheet);
      b->Create(QString::fromUtf8(styleNames[style]), Rect(20 + state * 110, 390 + style * 44, 120 + state * 110,
                                                           424 + style * 44), &sheet, 2000 + style * 10 + state);
      b->SetStyle(style);
      buttons.push_back(b);
      if (state == 1) Hover(b);
      if (state == 2) b->setDown(true);
      if (state == 3) b->setEnabled(false);
    }
  }
  for (int glyph = 1; glyph <= 4; ++glyph) {
    for (int state = 0; state < 3; ++state) {
      auto* b = new CFlatButton(&sheet);
      // Each glyph has a group 130 wide, holding its idle, hovered and disabled buttons 40 apart.
      // Glyph 3 in state 2 starts at 480 + 260 + 80 = 820. The three buttons of a group share one
      // id, so the id does not tell the states apart.
      int gx = 480 + (glyph - 1) * 130 + state * 40;
      b->Create(QString(), Rect(gx, 390, gx + 34, 420), &sheet, 2100 + glyph);
      b->SetGlyph(glyph);
      if (state == 1) Hover(b);
      if (state == 2) b->setEnabled(false);
    }
  }
  auto* forced = new CFlatButton(&sheet);
  // This button gets the light look in both passes, so the dark sheet shows it against a dark
  // background.
  forced->Create(QStringLiteral("浅色外观"), Rect(480, 434, 600, 468), &sheet, 2200);
  forced->SetLightLook(true);

  // Navigation buttons: idle, hovered, active, and a hovered active one.
  const char* navLabels[] = {"桌面", "网络", "设置", "关于", "置顶"};
  for (int i = 0; i < 5; ++i) {
    auto* nav = new CIconButton(&sheet);
    nav->Create(QString(), Rect(20 + i * 76, 540, 88 + i * 76, 598), &sheet, 1210 + i);
    nav->SetIcon(i, navLabels[i]);
    if (i == 1) nav->SetActive(true);
    if (i == 2) Hover(nav);
  }
  // Tiles: idle, hovered, pressed.
  const struct {
    int icon;
    const char* label;
  } tiles[] = {{0, "桌面控制"}, {5, "远程桌面"}, {6, "远程关机"}, {7, "文件共享"}, {9, "NAS 服务"}, {10, "发起会议"}};
  for (int i = 0; i < 6; ++i) {
    // Tile 1 is the hovered one and tile 2 the pressed one; the others stay idle. Each tile is 120
    // wide with a gap of 6, so the sixth ends at 1170, inside the sheet.
    auto* tile = new CTileButton(&sheet);
    tile->Create(QString(), Rect(420 + i * 126, 530, 540 + i * 126, 610), &sheet, 1220 + i);
    tile->SetIcon(tiles[i].icon, tiles[i].label);
    if (i == 1) Hover(tile);
    if (i == 2) tile->setDown(true);
  }

  // The network list with every status, the first selected.
  auto* networks = new CNetworkListBox(&sheet);
  networks->Create(Rect(20, 630, 300, 980), &sheet, 1100);
  const QChar sep = kNetworkFieldSeparator;
  // Each item is one string whose fields are joined by the separator, with the name first and the
  // status second. The later items leave fields empty, drop the trailing ones, or have no
  // separator at all, so the sheet also shows how the list draws incomplete items.
  networks->SetItems({QStringLiteral("办公网络") + sep + "online" + sep + "10.147.17.5" + sep + QStringLiteral("Linux 节点"),
                      QStringLiteral("家庭") + sep + "pending" + sep + "" + sep + "",
                      QStringLiteral("实验室") + sep + "denied" + sep + "10.0.0.2" + sep + "",
                      QStringLiteral("旧网络") + sep + "connecting",
                      QStringLiteral("没有分隔符的网络")});

  // The member list with avatars.
  static CImageList images;
  // The list is given the address of this image list, and static storage keeps that address valid
  // for as long as the control exists. Assigning a fresh list on each call matters for the second
  // sheet: otherwise its avatars would be appended as 2 and 3, and the rows would still use those
  // of the first pass.
  images = CImageList{22, 22, {}};
  images.Add(MakeRoundAvatar(false, QString(), 22));
  images.Add(MakeRoundAvatar(true, QString(), 22));
  auto* members = new CMemberList(&sheet);
  members->Create(Rect(320, 630, 900, 800), &sheet, 1101);
  members->SetupColumns();
  members->SetImageList(&images);
  // 580 is the width of the list's rectangle, 900 - 320; change the two together.
  members->FitColumns(580);
  const struct {
    const char* name;
    const char* address;
    const char* ip;
    const char* link;
    const char* rtt;
    const char* traffic;
    int image;
  } rows[] = {{"办公室电脑 · NAS", "3fa2c41b09", "10.147.17.5", "直连", "12 ms", "↑1.2 MB  ↓340.0 KB", 0},
              {"手机", "0a1b2c3d4e", "10.147.17.9", "中继", "88 ms", "↑12 B  ↓0 B", 1},
              {"未命名设备", "ffee001122", "10.147.17.20", "离线", "—", "↑0 B  ↓0 B", 0},
              {"笔记本", "1234567890", "10.147.17.31", "在线", "—", "↑5.5 GB  ↓1.0 GB", 0}};
  for (const auto& r : rows) {
    // Inserting at the current count appends the row. Column 0 gets the name and the avatar index
    // here (0 computer, 1 phone), and the returned index addresses the other five columns.
    int item = members->InsertItem(members->GetItemCount(), QString::fromUtf8(r.name), r.image);
    members->SetItemText(item, 1, QString::fromUtf8(r.address));
    members->SetItemText(item, 2, QString::fromUtf8(r.ip));
    members->SetItemText(item, 3, QString::fromUtf8(r.link));
    members->SetItemText(item, 4, QString::fromUtf8(r.rtt));
    members->SetItemText(item, 5, QString::fromUtf8(r.traffic));
  }
  members->SetSelectedItem(1);

  // Message lists: three messages (own one in the accent), and the empty one with its hint.
  auto* messages = new CSessionList(&sheet);
  messages->Create(Rect(320, 810, 900, 980), &sheet, 1103);
  messages->SetMessages({{"09:15:02", QStringLiteral("办公室电脑"), QStringLiteral("早上好，今天的会议改到十点。"), false},
                         {"09:16:40", QStringLiteral("我"), QStringLiteral("收到 & 谢谢"), true},
                         {"09:20:11", QStringLiteral("手机"),
                          QStringLiteral("这是一条比较长的消息，用来看看正文在列表宽度里怎样换行，以及每一行的高度是否跟着正文变化。"),
                          false}});
  auto* empty = new CSessionList(&sheet);
  empty->Create(Rect(920, 630, 1180, 800), &sheet, 1104);

  // The attribute lets show() run without putting a window on the screen. The hover moves come
  // after it and before the grab, so that the hovered look is part of the picture.
  sheet.setAttribute(Qt::WA_DontShowOnScreen);
  sheet.show();
  for (QWidget* w : hovered) MoveOver(w);
  hovered.clear();
  QImage image = sheet.grab().toImage();
  QString path = QDir(folder).filePath(light ? QStringLiteral("gallery-light.png") : QStringLiteral("gallery-dark.png"));
  // A failed save ends the whole program with exit code 1, so a dark sheet that cannot be written
  // also stops the light one.
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    std::exit(1);
  }
  std::printf("%s\n", path.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  // RunGallery has checked argv[1] by now, so only the optional second argument is tested here.
  // The body runs after the QApplication has been created, which the widgets need.
  return qmtest::RunGallery(argc, argv, "ui-gallery <folder> [picture]", [&](const QString& folder) {
    QString picture = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (picture.isEmpty()) {
      // A 2:1 landscape picture: the avatar must show its middle band and cut the red and blue sides.
      QImage landscape(200, 100, QImage::Format_RGB32);
      landscape.fill(QColor(200, 40, 40));
      QPainter p(&landscape);
      // The order of the fills matters: blue first takes x 100 to 199, then yellow covers 50 to
      // 149 and leaves blue only from 150. Red remains at 0 to 49, and the green stripe at 95 to
      // 104 marks the centre. A centred 100 x 100 crop thus holds yellow and green alone.
      p.fillRect(100, 0, 100, 100, QColor(40, 40, 200));
      p.fillRect(50, 0, 100, 100, QColor(240, 200, 60));
      p.fillRect(95, 0, 10, 100, QColor(20, 120, 20));
      // The painter is ended before the save, so that the image is no longer being painted when it
      // is written.
      p.end();
      picture = QDir(folder).filePath(QStringLiteral("picture.png"));
      landscape.save(picture, "PNG");
    }
    MakeSheet(false, folder, picture);
    MakeSheet(true, folder, picture);
    return 0;
  });
}
