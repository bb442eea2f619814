// Looks that only show in the rendered picture: the lists' scroll bars read as a thumb on a track in both themes,
// the thumb where the list is scrolled to.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>

#include "ui/theme.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

namespace {

using namespace mainwndtest;
using qmtest::ServiceAction;

int Luma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

std::string ManyMembers(int n) {
  std::string members;
  for (int i = 0; i < n; ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "%010x", 0x10000000 + i);
    members += std::string(i ? "," : "") + R"({"name":"成员-)" + std::to_string(i) + R"(","address":")" + address +
               R"(","ip":"10.0.0.)" + std::to_string(i + 2) + R"(","online":true,"rtt":4})";
  }
  return R"({"networks":[{"id":"5a1c00e2b4d6f801","name":"n","status":"authorized","ip":"10.0.0.1","members":[)" +
         members + "]}]}";
}

class ConsoleLooksTest : public MainFrameFixture {};

TEST_F(ConsoleLooksTest, ScrollBarThumbStandsOutFromItsTrackInBothThemes) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(ManyMembers(40))));
  CMainFrame& f = MakeFrame();
  f.setAttribute(Qt::WA_DontShowOnScreen);
  f.show();
  ASSERT_EQ(f.m_memberList.GetItemCount(), 40);
  QScrollBar* bar = f.m_memberList.verticalScrollBar();
  for (bool light : {false, true}) {
    f.SetTheme(light, true);
    for (bool atEnd : {false, true}) {
      bar->setValue(atEnd ? bar->maximum() : 0);
      QTest::qWait(20);
      ASSERT_TRUE(bar->isVisible());
      const QImage image = bar->grab().toImage();
      const int x = image.width() / 2;
      const QRgb top = image.pixel(x, 8), bottom = image.pixel(x, image.height() - 8);
      const QRgb thumb = atEnd ? bottom : top, track = atEnd ? top : bottom;
      const std::string what = std::string(light ? "light" : "dark") + (atEnd ? " end" : " start");
      // Light: a darker thumb on the light track; dark: a lighter one on the dark track; either way clearly apart.
      if (light)
        EXPECT_LT(Luma(thumb) + 40, Luma(track)) << what;
      else
        EXPECT_GT(Luma(thumb), Luma(track) + 12) << what;
      EXPECT_EQ(track | 0xFF000000u, ToQColor(ThemePanelBg()).rgb()) << what;
    }
  }
  // Every list and the run log take the same look.
  for (QAbstractScrollArea* area : std::initializer_list<QAbstractScrollArea*>{&f.m_memberList, &f.m_networkList,
                                                                            &f.m_chatList, &f.m_logEdit})
    EXPECT_EQ(area->verticalScrollBar()->styleSheet(), bar->styleSheet());
}

TEST_F(ConsoleLooksTest, ScreenshotPicturesTheRunLogWithItsScrollBar) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  f.setAttribute(Qt::WA_DontShowOnScreen);
  f.show();
  f.RefreshStatus();
  QTest::qWait(20);
  for (int i = 0; i < 30; ++i)
    f.AppendLog(U("[警告] 连接中继服务器超时，正在重试（第 %1 次），这一行故意写得很长以便观察日志框的横向显示效果").arg(i),
                false);
  // At once, as the screenshot mode runs right after the start.
  const QString base = QString::fromStdString((dir_.path / "shot").string());
  f.RunScreenshotMode(base);
  const QImage page(base + QStringLiteral("-0.png"));
  ASSERT_FALSE(page.isNull());
  const QRect log = f.m_logEdit.geometry();
  QScrollBar* bar = f.m_logEdit.verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  // Scrolled to the newest line: the thumb sits at the bottom of the bar, the track above it.
  const int x = log.right() - bar->width() / 2;
  EXPECT_EQ(page.pixel(x, log.bottom() - 8) | 0xFF000000u, ToQColor(ThemeBorderStrong()).rgb());
  EXPECT_EQ(page.pixel(x, log.top() + 8) | 0xFF000000u, ToQColor(ThemePanelBg()).rgb());
}

}  // namespace
