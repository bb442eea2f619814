// The tray menu as Qt draws it: the information line (the own address) is not a command, yet it reads like the
// other entries instead of greyed; the chosen entry's id comes back.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "console/mainwnd/tray_icon.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The darkest pixel of the entry's row: its text colour on the menu's light background.
int DarkestIn(const QImage& image, const QRect& row) {
  int darkest = 255;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = row.left(); x <= row.right(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest;
}

QAction* ActionWithId(QMenu* menu, int id) {
  for (QAction* a : menu->actions())
    if (a->data().toInt() == id) return a;
  return nullptr;
}

}  // namespace

TEST(TrayMenuTest, TheInformationLineReadsLikeACommandAndTheChosenIdReturns) {
  const std::vector<TrayMenuItem> items = {
      {kIdTrayConsole, U("控制台"), true, true, false},
      {kIdTrayInfo, U("本机 IP  10.147.20.3"), false, false, false},
      {kIdTrayHideConsole, U("隐藏控制台"), true, false, false},
      {kIdTrayExitService, U("退出服务"), true, false, true},
  };
  int infoDarkest = -1, commandDarkest = -1;
  bool infoEnabled = true;
  bool found = false;
  QTimer::singleShot(100, [&] {
    QMenu* menu = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
    QAction* info = menu ? ActionWithId(menu, kIdTrayInfo) : nullptr;
    QAction* hide = menu ? ActionWithId(menu, kIdTrayHideConsole) : nullptr;
    if (!info || !hide) {
      // Ends the wait whatever happened, so a failure cannot hang the test.
      if (menu) menu->close();
      return;
    }
    found = true;
    infoEnabled = info->isEnabled();
    const QImage image = menu->grab().toImage();
    infoDarkest = DarkestIn(image, menu->actionGeometry(info));
    commandDarkest = DarkestIn(image, menu->actionGeometry(hide));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(hide).center());
  });
  QtTrayIcon tray;
  EXPECT_EQ(tray.TrackMenu(nullptr, items), kIdTrayHideConsole);
  ASSERT_TRUE(found) << "no open menu with the entries";
  EXPECT_FALSE(infoEnabled);
  ASSERT_GE(commandDarkest, 0);
  EXPECT_LT(commandDarkest, 128);
  EXPECT_LE(std::abs(infoDarkest - commandDarkest), 16) << infoDarkest << " vs " << commandDarkest;
}
