// Icons, avatars and the pixel-exact primitives, sampled at points that prove each shape.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/gui/gui_fixture.h"
#include "tests/support/gui/image_probe.h"

namespace {

using qmtest::AnyPixelNear;
using qmtest::Canvas;
using qmtest::ColorNear;
using qmtest::Host;
using qmtest::ThemeScope;

// Ink within a pixel of the point, in the icon's colour.
bool InkNear(const QImage& image, double x, double y, COLORREF colour) {
  // The search square is 3 x 3 pixels around the floored point: (29.7, 24) covers x 28 to 30 and y
  // 23 to 25. This absorbs fractional coordinates and antialiasing without reaching far from the
  // stroke.
  QRect around(static_cast<int>(std::floor(x)) - 1, static_cast<int>(std::floor(y)) - 1, 3, 3);
  return AnyPixelNear(image, around, colour, 40);
}

// Both point lists are in pixels of the 48 x 48 canvas, so they hold only for that rectangle and
// pen width.
struct IconCase {
  // The number handed to PaintIcon.
  int id;
  std::vector<QPointF> ink;    // on a stroke or a filled part
  std::vector<QPointF> blank;  // inside or beside the figure, untouched
};

// Geometry for the rectangle (0, 0, 48, 48) and pen width 2: inset 2..46, centre 24.
const IconCase kIcons[] = {
    {0, {{24, 2}, {24, 40}, {20, 46}, {2, 16}}, {{24, 16}, {8, 40}}},
    {1, {{24, 24}, {2, 24}, {24, 2}}, {{38, 16}, {38, 32}}},
    {2, {{46, 24}, {29.7, 24}}, {{24, 24}, {2, 2}}},
    {3, {{24, 20}, {24, 33}, {2, 24}}, {{14, 24}, {34, 24}}},
    {4, {{24, 5.5}, {24, 40}, {13, 5.5}}, {{10, 40}, {38, 40}}},
    {5, {{24, 2}, {21.9, 16.7}}, {{38, 16}, {8, 40}}},
    {6, {{24, 46}, {2, 26}, {24, 10}}, {{29.7, 7.1}, {24, 30}}},
    {7, {{2, 30}, {46, 30}, {24, 46}}, {{24, 30}, {40, 8}}},
    {8, {{11.7, 24}, {24, 39.2}, {24, 2}}, {{24, 24}, {5, 24}}},
    {9, {{6.84, 24}, {24, 20.6}, {24, 28.5}}, {{24, 33}, {24, 5}}},
    {10, {{2, 24}, {46, 24}}, {{24, 24}, {46, 8}}},
};

TEST(PaintIconTest, EveryIconInBothThemes) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    for (const IconCase& c : kIcons) {
      QImage image = Canvas(48, 48, ThemePanelBg());
      {
        // The inner block ends the painter before the image is read.
        QPainter p(&image);
        PaintIcon(p, c.id, Rect(0, 0, 48, 48), ThemeAccent(), 2.0f);
      }
      // Ink points get the tolerance of InkNear, whereas blank points below are checked at one
      // exact pixel, with the fraction cut off: (29.7, 7.1) becomes pixel (29, 7).
      for (QPointF pt : c.ink) {
        EXPECT_TRUE(InkNear(image, pt.x(), pt.y(), ThemeAccent()))
            << "icon " << c.id << " light=" << light << " no ink near " << pt.x() << "," << pt.y();
      }
      for (QPointF pt : c.blank) {
        EXPECT_TRUE(ColorNear(image, static_cast<int>(pt.x()), static_cast<int>(pt.y()), ThemePanelBg()))
            << "icon " << c.id << " light=" << light;
      }
    }
  }
}

// The table above covers ids 0 to 10, so -1 and 11 are the nearest numbers on either side of it.
TEST(PaintIconTest, UnknownIdsAndInactivePaintersDrawNothing) {
  for (int id : {-1, 11, 1000}) {
    QImage image = Canvas(32, 32, 0x102030);
    {
      QPainter p(&image);
      PaintIcon(p, id, Rect(0, 0, 32, 32), 0xFFFFFF, 2.0f);
    }
    // The canvas channels 0x10, 0x20 and 0x30 are at least 207 away from 255. A tolerance of 200
    // therefore rejects the bare canvas yet still notices ink that is far from pure white.
    EXPECT_FALSE(AnyPixelNear(image, image.rect(), 0xFFFFFF, 200)) << id;
  }
  // A painter without a device is inactive, and PaintIcon has to cope with it.
  QPainter idle;
  PaintIcon(idle, 0, Rect(0, 0, 32, 32), 0xFFFFFF, 2.0f);  // must not crash
}

// The pixel (22, 17) lies inside the screen. It stays black in the plain monitor and is white in
// the remote desktop icon, so the triangle must be filled and not just outlined.
TEST(PaintIconTest, RemoteDesktopIsTheMonitorWithAFilledTriangle) {
  QImage plain = Canvas(48, 48, 0);
  QImage remote = Canvas(48, 48, 0);
  {
    QPainter a(&plain);
    PaintIcon(a, kIconMonitor, Rect(0, 0, 48, 48), 0xFFFFFF, 2.0f);
    QPainter b(&remote);
    PaintIcon(b, kIconRemoteDesktop, Rect(0, 0, 48, 48), 0xFFFFFF, 2.0f);
  }
  EXPECT_TRUE(ColorNear(plain, 22, 17, 0));
  EXPECT_TRUE(ColorNear(remote, 22, 17, 0xFFFFFF));
}

// Checks every pixel of a square avatar against an ideal circle. The fatal assertions leave only
// this function, so the caller carries on after a failure.
void CheckEdge(const QImage& avatar) {
  const int size = avatar.width();
  const double R = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      QRgb px = avatar.pixel(x, y);
      // Distance is measured from the pixel's centre, hence the 0.5. At size 32, pixel (16, 0) is
      // about 15.51 from the centre, so its alpha must be (16 - 15.51) * 255 cut to 125.
      double d = std::hypot(x + 0.5 - R, y + 0.5 - R);
      int alpha = qAlpha(px);
      if (d >= R) {
        // The whole pixel must be zero, not only its alpha: colour left in a transparent
        // premultiplied pixel would show when blended.
        ASSERT_EQ(px, 0u) << "outside the circle at " << x << "," << y;
      } else if (d <= R - 1) {
        ASSERT_EQ(alpha, 255) << x << "," << y;
      } else {
        // The cast truncates, and the comparison is exact, so an avatar that rounded its edge
        // alpha would fail by one.
        ASSERT_EQ(alpha, static_cast<int>((R - d) * 255)) << x << "," << y;
      }
      // Premultiplied: no channel above its alpha.
      const uint32_t raw = reinterpret_cast<const QRgb*>(avatar.constScanLine(y))[x];
      // These checks use the stored word because QImage::pixel() returns colours already converted
      // back from premultiplied form.
      ASSERT_LE(qRed(raw), qAlpha(raw));
      ASSERT_LE(qGreen(raw), qAlpha(raw));
      ASSERT_LE(qBlue(raw), qAlpha(raw));
    }
  }
}

TEST(AvatarTest, IconDiscsInBothThemesWithASoftTransparentEdge) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    const COLORREF disc = light ? 0xF7EFE9 : 0x2B211B;  // ARGB 0xFFE9EFF7 / 0xFF1B212B
    // The odd size 33 puts the circle's centre in the middle of a pixel; the even sizes put it on
    // a pixel corner.
    for (int size : {22, 32, 33, 100}) {
      QImage avatar = MakeRoundAvatar(false, QString(), size);
      ASSERT_EQ(avatar.size(), QSize(size, size));
      ASSERT_EQ(avatar.format(), QImage::Format_ARGB32_Premultiplied);
      CheckEdge(avatar);
      EXPECT_TRUE(ColorNear(avatar, size / 2, 3, disc)) << size << " light=" << light;
    }
    // 32 pixels: icon inset 6 with pen 2, so the screen's top edge runs along y = 8.
    QImage computer = MakeRoundAvatar(false, QString(), 32);
    QImage phone = MakeRoundAvatar(true, QString(), 32);
    EXPECT_TRUE(InkNear(computer, 16, 8, ThemeAccent()));
    EXPECT_TRUE(ColorNear(computer, 16, 5, disc));
    EXPECT_TRUE(InkNear(phone, 16, 8, ThemeAccent()));
    // The screen's lower edge crosses x = 10; the phone's narrow body does not reach it.
    EXPECT_TRUE(InkNear(computer, 10, 18.5, ThemeAccent()));
    // Columns 9 and 10 in rows 17 to 19 surround the point just found inked in the computer, which
    // tells the two icons apart.
    EXPECT_FALSE(AnyPixelNear(phone, QRect(9, 17, 2, 3), ThemeAccent(), 40));
    // 100 pixels: inset 20 and pen 6 (a stroke three pixels either side of y = 26).
    QImage big = MakeRoundAvatar(false, QString(), 100);
    EXPECT_TRUE(ColorNear(big, 50, 24, ThemeAccent(), 8));
    // The stroke around y = 26 begins at row 23, so row 21 must still be plain disc.
    EXPECT_TRUE(ColorNear(big, 50, 21, disc));
  }
}

// A 200 x 100 picture scaled to a height of 50 becomes 100 wide and loses 25 columns on each side,
// which is exactly the red. The green stripe at 96 to 103 lands on 23 to 26, around the avatar's
// centre.
TEST(AvatarTest, PictureCoversTheCircleAndBadPicturesFallBack) {
  qmtest::TempDir dir("avatar");
  // 2:1 landscape: red quarters at the sides, yellow middle with a green stripe at the centre.
  QImage landscape(200, 100, QImage::Format_RGB32);
  landscape.fill(QColor(255, 0, 0));
  {
    QPainter p(&landscape);
    p.fillRect(50, 0, 100, 100, QColor(255, 255, 0));
    p.fillRect(96, 0, 8, 100, QColor(0, 128, 0));
  }
  const QString picture = QString::fromStdString((dir.path / "wide.png").string());
  ASSERT_TRUE(landscape.save(picture, "PNG"));
  // The name ends in .png but the content is text, so the fallback has to come from failed
  // decoding and not from the extension.
  const QString notImage = QString::fromStdString((dir.path / "note.png").string());
  {
    QFile f(notImage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
  }
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    QImage avatar = MakeRoundAvatar(false, picture, 50);
    CheckEdge(avatar);
    // The height fills the circle: the sides are cut, so no red anywhere.
    EXPECT_TRUE(ColorNear(avatar, 25, 25, RGB(0, 128, 0), 10));
    EXPECT_TRUE(ColorNear(avatar, 4, 25, RGB(255, 255, 0), 10));
    EXPECT_TRUE(ColorNear(avatar, 45, 25, RGB(255, 255, 0), 10));
    EXPECT_TRUE(ColorNear(avatar, 15, 3, RGB(255, 255, 0), 10));
    EXPECT_FALSE(AnyPixelNear(avatar, avatar.rect(), RGB(255, 0, 0), 60));
    const COLORREF disc = light ? 0xF7EFE9 : 0x2B211B;
    // Three kinds of failure must end in the icon disc: a file that does not decode, a path that
    // does not exist and a directory.
    for (const QString& bad : {notImage, QString::fromStdString((dir.path / "missing.png").string()),
                               QString::fromStdString(dir.path.string())}) {
      QImage fallback = MakeRoundAvatar(true, bad, 32);
      ASSERT_FALSE(fallback.isNull());
      EXPECT_TRUE(ColorNear(fallback, 16, 3, disc)) << bad.toStdString();
      EXPECT_TRUE(InkNear(fallback, 16, 8, ThemeAccent())) << bad.toStdString();
    }
  }
  // Sizes of zero and below give a null image, so callers need no check of their own before
  // asking.
  EXPECT_TRUE(MakeRoundAvatar(false, QString(), 0).isNull());
  EXPECT_TRUE(MakeRoundAvatar(false, QString(), -4).isNull());
}

TEST(DrawingTest, AlphaBlitBlendsByPixelAlphaAndScales) {
  // The disc colour expected below is the dark theme's, and the test sets no theme itself, so it
  // depends on the dark look being in force.
  QImage avatar = MakeRoundAvatar(false, QString(), 20);
  QImage target = Canvas(60, 60, 0x0000FF);
  {
    QPainter p(&target);
    AlphaBlitBitmap(p, avatar, Rect(10, 10, 50, 50));
    // A null image and, on the next line, a rectangle of zero width must both draw nothing.
    AlphaBlitBitmap(p, QImage(), Rect(0, 0, 60, 60));
    AlphaBlitBitmap(p, avatar, Rect(5, 5, 5, 50));
  }
  EXPECT_TRUE(ColorNear(target, 11, 11, 0x0000FF)) << "corner outside the circle shows the target";
  EXPECT_TRUE(ColorNear(target, 0, 0, 0x0000FF));
  // The blit doubles 20 pixels to 40, so target (30, 13) comes from about (10, 1) in the avatar:
  // disc, above the icon. The tolerance allows for smoothing.
  EXPECT_TRUE(ColorNear(target, 30, 13, 0x2B211B, 12)) << "disc, scaled to 40 pixels";
  QByteArray format;
  EXPECT_TRUE(FindPngEncoder(format));
  EXPECT_EQ(format, QByteArray("png"));
}

// Rectangles exclude their right and bottom edges: Rect(2, 2, 5, 5) fills 2 to 4, and the round
// one ends at 29. Code that places shapes side by side relies on this.
TEST(DrawingTest, PrimitivesCoverTheWindowSystemsPixels) {
  QImage image = Canvas(40, 40, 0);
  {
    QPainter p(&image);
    FillSolidRect(p, Rect(2, 2, 5, 5), 0x0000FF);
    FillRoundRect(p, Rect(10, 10, 30, 30), 4, 0x00FF00);
    GdiEllipse(p, Rect(0, 30, 8, 38), 0xFF0000, 0xFF0000);
    // The frame is one pixel wide and drawn inside the rectangle, at x = 32 and x = 37.
    GdiFrameRect(p, Rect(32, 2, 38, 8), 0xFFFFFF);
  }
  EXPECT_TRUE(ColorNear(image, 4, 4, 0x0000FF));
  EXPECT_TRUE(ColorNear(image, 5, 4, 0));  // right edge excluded
  EXPECT_TRUE(ColorNear(image, 10, 20, 0x00FF00));
  EXPECT_TRUE(ColorNear(image, 29, 20, 0x00FF00));
  EXPECT_TRUE(ColorNear(image, 30, 20, 0));
  EXPECT_TRUE(ColorNear(image, 20, 29, 0x00FF00));
  EXPECT_TRUE(ColorNear(image, 20, 30, 0));
  EXPECT_TRUE(ColorNear(image, 10, 10, 0)) << "rounded corner";
  EXPECT_TRUE(ColorNear(image, 4, 34, 0xFF0000));
  EXPECT_TRUE(ColorNear(image, 8, 34, 0));
  EXPECT_TRUE(ColorNear(image, 32, 5, 0xFFFFFF));
  EXPECT_TRUE(ColorNear(image, 37, 5, 0xFFFFFF));
  EXPECT_TRUE(ColorNear(image, 35, 5, 0)) << "frame only";
}

TEST(DrawingTest, TextIsDrawnInItsColourAndMeasured) {
  QImage image = Canvas(200, 40, 0);
  {
    QPainter p(&image);
    DrawTextWithFont(p, QStringLiteral("已入网"), Rect(0, 0, 200, 40), 0xFFFFFF, UiFontBodyBold(), DT_CENTERED);
  }
  EXPECT_TRUE(AnyPixelNear(image, QRect(80, 12, 40, 16), 0xFFFFFF, 60)) << "centred";
  // Black is 255 away from white, so a tolerance of 200 catches even dim ink. None may reach the
  // left 60 columns if the text is centred.
  EXPECT_FALSE(AnyPixelNear(image, QRect(0, 0, 60, 40), 0xFFFFFF, 200));
  Rect one = CalcTextRect(QStringLiteral("短"), Rect(0, 0, 300, 0), UiFontBody(), DT_CALCRECT | DT_WORDBREAK);
  Rect many = CalcTextRect(QString(60, QChar(0x6D88)), Rect(0, 0, 100, 0), UiFontBody(), DT_CALCRECT | DT_WORDBREAK);
  EXPECT_GT(one.Height(), 10);
  // Sixty characters about 12 pixels wide need some 720 pixels, or roughly eight lines at a width
  // of 100; five leaves room for other font metrics.
  EXPECT_GE(many.Height(), one.Height() * 5) << "wraps within the width";
  // The given width comes back unchanged and is not shrunk to the longest line.
  EXPECT_EQ(many.Width(), 100);
}

}  // namespace
