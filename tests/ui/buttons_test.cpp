// The owner-drawn buttons in both themes and every state, driven by QTest input and sampled at points that prove
// the state: fill, border, surround, glyph and text colours.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "ui/drawing.h"
#include "ui/flat_button.h"
#include "ui/icon_button.h"
#include "ui/theme.h"
#include "ui/tile_button.h"
#include "tests/support/gui/gui_fixture.h"
#include "tests/support/gui/image_probe.h"

namespace {

using qmtest::AnyPixelNear;
using qmtest::ColorNear;
using qmtest::Host;
using qmtest::ThemeScope;
using qmtest::Leave;
using qmtest::MoveInto;
using qmtest::Render;

// The numeric value goes into the failure message, so a report ending in "state 2 dark" means
// Pressed in the dark theme.
enum class State { Idle, Hover, Pressed, Disabled };

// One expected rendering of a CFlatButton. The colours are COLORREFs with blue in the high byte:
// 0xB29108 is red 0x08, green 0x91, blue 0xB2.
struct FlatCase {
  // Passed to SetStyle as it is.
  int style;
  // True creates the button without text and gives it the kEmoji glyph; false gives it a
  // two-character label.
  bool glyph;
  State state;
  // Expected (light, dark) colours.
  COLORREF fill[2];
  // Sampled on the top and bottom pixel rows. For style 0 it repeats the fill, also while pressed.
  COLORREF border[2];
  COLORREF ink[2];  // text or glyph colour
};

// Index 0: light look, 1: dark.
const FlatCase kFlatCases[] = {
    {0, false, State::Idle, {0xB29108, 0xEED322}, {0xB29108, 0xEED322}, {0xFFFFFF, 0x181408}},
    {0, false, State::Hover, {0xB29108, 0xEED322}, {0xB29108, 0xEED322}, {0xFFFFFF, 0x181408}},
    // A primary button has no border of its own: its edge is the fill.
    {0, false, State::Pressed, {0xF0E4D8, 0x372B23}, {0xF0E4D8, 0x372B23}, {0xFFFFFF, 0x181408}},
    {0, false, State::Disabled, {0xCDC4A0, 0x90740E}, {0xCDC4A0, 0x90740E}, {0xC8BCB3, 0x9E948B}},
    {1, false, State::Idle, {0xFFFFFF, 0x2B211B}, {0xE5DBD3, 0x352A23}, {0x37291F, 0xEBE7E5}},
    {1, false, State::Hover, {0xFFFFFF, 0x2B211B}, {0xE5DBD3, 0x352A23}, {0x37291F, 0xEBE7E5}},
    {1, false, State::Pressed, {0xF0E4D8, 0x372B23}, {0xE5DBD3, 0x352A23}, {0x37291F, 0xEBE7E5}},
    {1, false, State::Disabled, {0xFFFFFF, 0x2B211B}, {0xE5DBD3, 0x352A23}, {0xC8BCB3, 0x9E948B}},
    {2, false, State::Idle, {0xE7E7FD, 0x1F1B2D}, {0xADADEE, 0x2D2850}, {0x1C1CB9, 0x7171F8}},
    {2, false, State::Pressed, {0xF0E4D8, 0x372B23}, {0xADADEE, 0x2D2850}, {0x1C1CB9, 0x7171F8}},
    {2, false, State::Disabled, {0xE7E7FD, 0x1F1B2D}, {0xADADEE, 0x2D2850}, {0xC8BCB3, 0x9E948B}},
    // Glyph buttons light up on hover: hover fill, deep accent border, glyph in the accent.
    {1, true, State::Idle, {0xFFFFFF, 0x2B211B}, {0xE5DBD3, 0x352A23}, {0x37291F, 0xEBE7E5}},
    {1, true, State::Hover, {0xFAF5F0, 0x2B211B}, {0x90740E, 0x90740E}, {0xB29108, 0xEED322}},
    {1, true, State::Disabled, {0xFFFFFF, 0x2B211B}, {0xE5DBD3, 0x352A23}, {0xC8BCB3, 0x9E948B}},
    // A primary glyph button draws its glyph in the normal text colour.
    {0, true, State::Idle, {0xB29108, 0xEED322}, {0xB29108, 0xEED322}, {0x37291F, 0xEBE7E5}},
};

// Every row gets a new host and button, so a hover or press from one case cannot leak into the
// next. The host is declared before the button and so outlives it; a Qt parent destroyed first
// would delete its child widgets, and this one lives on the stack.
TEST(FlatButtonTest, ColoursOfEveryStyleAndStateInBothThemes) {
  for (bool light : {true, false}) {
    ThemeScope theme(light);
    const int L = light ? 0 : 1;
    for (const FlatCase& c : kFlatCases) {
      Host host;
      CFlatButton button;
      // Rect takes left, top, right and bottom, so this button is 100 x 32. The samples below use
      // its own coordinates: x = 50 is the middle and y = 31 the last row.
      button.Create(c.glyph ? QString() : QStringLiteral("发送"), Rect(20, 20, 120, 52), &host.window, 1207);
      button.SetStyle(c.style);
      if (c.glyph) button.SetGlyph(CFlatButton::kEmoji);
      if (c.state == State::Hover) MoveInto(button);
      // Only the press is sent here, because the button has to be down while Render paints it. The
      // matching release follows after the samples.
      if (c.state == State::Pressed) QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(50, 16));
      if (c.state == State::Disabled) button.setEnabled(false);
      QImage image = Render(button);
      const std::string what = "style " + std::to_string(c.style) + (c.glyph ? " glyph" : "") + " state " +
                               std::to_string(static_cast<int>(c.state)) + (light ? " light" : " dark");
      // The corner pixel lies outside the rounded outline and shows the colour the button paints
      // behind itself, which does not depend on style or state.
      EXPECT_TRUE(ColorNear(image, 0, 0, light ? 0xF8F2ED : 0x19130F)) << what << ": surround";
      // This point is left of and just below the area searched for text (x 30 to 69, y 6 to 25),
      // so ink cannot disturb the fill sample.
      EXPECT_TRUE(ColorNear(image, 8, 26, c.fill[L])) << what << ": fill";
      EXPECT_TRUE(ColorNear(image, 50, 0, c.border[L])) << what << ": border";
      EXPECT_TRUE(ColorNear(image, 50, 31, c.border[L])) << what << ": bottom border";
      // Antialiased strokes may not reach the pure ink colour at a given pixel, so one pixel
      // within a tolerance of 40 anywhere in the area is enough.
      EXPECT_TRUE(AnyPixelNear(image, QRect(30, 6, 40, 20), c.ink[L], 40)) << what << ": text or glyph";
      if (c.state == State::Pressed) QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(50, 16));
    }
  }
}

// SetLightLook affects this one button while the global theme stays dark: its fill goes from
// 0x2B211B to white and its surround becomes the light one. No style is set, and the colours match
// the idle style 1 rows of the table.
TEST(FlatButtonTest, LightLookOverridesTheDarkTheme) {
  ThemeScope theme(false);
  Host host;
  CFlatButton button;
  button.Create(QStringLiteral("图片"), Rect(0, 0, 100, 32), &host.window, 1);
  EXPECT_TRUE(ColorNear(Render(button), 8, 16, 0x2B211B));
  button.SetLightLook(true);
  QImage image = Render(button);
  EXPECT_TRUE(ColorNear(image, 8, 16, 0xFFFFFF));
  EXPECT_TRUE(ColorNear(image, 0, 0, 0xF8F2ED));
}

TEST(FlatButtonTest, HoverTracksMovesAndLeaveAndClicksComeFromMouseAndKeyboard) {
  Host host;
  CFlatButton button;
  button.Create(QString(), Rect(10, 10, 50, 40), &host.window, 1208);
  // The glyph is needed for the hover check: the table gives text buttons the same border when
  // hovered as when idle, while glyph buttons change to 0x90740E. That colour is the same in both
  // themes, so no theme is chosen here.
  button.SetGlyph(CFlatButton::kFile);
  QSignalSpy clicks(&button, &QPushButton::clicked);
  EXPECT_FALSE(button.IsHovered());
  MoveInto(button);
  EXPECT_TRUE(button.IsHovered());
  EXPECT_TRUE(ColorNear(Render(button), 20, 0, 0x90740E)) << "hovered glyph button border";
  Leave(button);
  EXPECT_FALSE(button.IsHovered());
  EXPECT_FALSE(ColorNear(Render(button), 20, 0, 0x90740E));
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(clicks.count(), 1);
  button.setFocus();
  // Space on the focused button must go through the same clicked signal as the mouse, taking the
  // count from 1 to 2.
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 2);
  button.setEnabled(false);
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(clicks.count(), 2) << "a disabled button does not click";
  // The number given to Create can be read both from the button and through CommandIdOf, which
  // needs no CFlatButton type.
  EXPECT_EQ(button.CommandId(), 1208);
  EXPECT_EQ(CommandIdOf(&button), 1208);
}

// Each glyph is proved by one pixel that must carry ink and one that must keep the white fill. For
// the picture glyph these are (12, 17) and (17, 13), so a filled shape would fail as surely as a
// missing one.
TEST(FlatButtonTest, GlyphsDrawTheirShapes) {
  ThemeScope theme(true);
  // Points relative to the glyph rectangle's centre (button 40 x 34: inset 4, 3 gives centre 20, 17).
  const struct {
    int glyph;
    QPoint ink;
    QPoint blank;
  } cases[] = {
      {CFlatButton::kPicture, {20 - 8, 17}, {20 - 3, 17 - 4}},
      {CFlatButton::kEmoji, {20 - 8, 17}, {20, 17 - 6}},
      {CFlatButton::kFile, {20 - 7, 17}, {20 - 4, 17 - 4}},
      {CFlatButton::kScreenshot, {20 - 8, 17 - 5}, {20 - 8, 17}},
  };
  // The screenshot glyph has ink at (12, 12) but none at (12, 17): its left side must be open
  // halfway down.
  for (const auto& c : cases) {
    Host host;
    CFlatButton button;
    button.Create(QString(), Rect(0, 0, 40, 34), &host.window, 1);
    button.SetGlyph(c.glyph);
    QImage image = Render(button);
    EXPECT_TRUE(ColorNear(image, c.ink.x(), c.ink.y(), 0x37291F)) << "glyph " << c.glyph;
    EXPECT_TRUE(ColorNear(image, c.blank.x(), c.blank.y(), 0xFFFFFF)) << "glyph " << c.glyph;
  }
}

TEST(IconButtonTest, IdleHoverAndActiveInBothThemes) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    CIconButton nav;
    nav.Create(QString(), Rect(0, 0, 68, 58), &host.window, 1211);
    // The narrow literal is read as UTF-8, as the comparison with the QString label shows.
    nav.SetIcon(kIconGlobe, "网络");
    EXPECT_EQ(nav.Label(), QStringLiteral("网络"));
    // Idle: panel fill, muted icon (the globe's equator at y = 10 + 11).
    QImage idle = Render(nav);
    EXPECT_TRUE(ColorNear(idle, 6, 29, ThemePanelBg()));
    // QRect takes a width and height, unlike Rect: this covers x 26 to 41 and y 19 to 22, a band
    // around the equator at y = 21 and the button's middle at x = 34.
    EXPECT_TRUE(AnyPixelNear(idle, QRect(26, 19, 16, 4), ThemeMutedText(), 30));
    EXPECT_TRUE(AnyPixelNear(idle, QRect(14, 36, 40, 16), ThemeMutedText(), 40)) << "label";
    // Hovered: card with a border, icon in the text colour.
    MoveInto(nav);
    QImage hover = Render(nav);
    EXPECT_TRUE(ColorNear(hover, 6, 29, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(hover, 2, 29, ThemeBorder()));
    EXPECT_TRUE(AnyPixelNear(hover, QRect(26, 19, 16, 4), ThemeText(), 30));
    // The hover has to end first, because a hovered button draws a border at x = 2, where the
    // active look must show plain card.
    Leave(nav);
    // Active: card without a border, accent icon and the 2-pixel bar under the label.
    nav.SetActive(true);
    QImage active = Render(nav);
    EXPECT_TRUE(ColorNear(active, 6, 29, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(active, 2, 29, ThemeCardBg()));
    // The bar fills rows 54 and 55. Row 53 above it must still be card, which fixes its thickness
    // at the top.
    EXPECT_TRUE(ColorNear(active, 16, 54, ThemeAccent()));
    EXPECT_TRUE(ColorNear(active, 16, 55, ThemeAccent()));
    EXPECT_TRUE(ColorNear(active, 16, 53, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(active, 52, 54, ThemeCardBg())) << "bar ends 14 pixels before the edge";
    EXPECT_TRUE(ColorNear(active, 0, 0, ThemePanelBg()));
    EXPECT_TRUE(AnyPixelNear(active, QRect(26, 19, 16, 4), ThemeAccent(), 30));
  }
  CIconButton unnamed;
  // A null label has to become an empty one, and SetIcon has to work on a button that was not
  // created yet.
  unnamed.SetIcon(3, static_cast<const char*>(nullptr));
  EXPECT_TRUE(unnamed.Label().isEmpty());
}

// The tile's label and icon come from SetIcon, not from the text given to Create. The spy is made
// anew for each theme, so each pass expects exactly one click.
TEST(TileButtonTest, IdleHoverAndPressedInBothThemes) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    CTileButton tile;
    tile.Create(QString(), Rect(0, 0, 120, 80), &host.window, 1222);
    tile.SetIcon(kIconFolder, "文件共享");
    QSignalSpy clicks(&tile, &QPushButton::clicked);
    QImage idle = Render(tile);
    EXPECT_TRUE(ColorNear(idle, 0, 0, ThemeWindowBg()));
    EXPECT_TRUE(ColorNear(idle, 10, 40, ThemePanelBg()));
    EXPECT_TRUE(ColorNear(idle, 0, 40, ThemeBorder()));
    EXPECT_TRUE(ColorNear(idle, 118, 40, ThemeBorder())) << "border one pixel inside the right edge";
    EXPECT_TRUE(AnyPixelNear(idle, QRect(48, 16, 24, 24), ThemeText(), 30)) << "icon";
    MoveInto(tile);
    QImage hover = Render(tile);
    EXPECT_TRUE(ColorNear(hover, 10, 40, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(hover, 0, 40, ThemeAccent()));
    EXPECT_TRUE(AnyPixelNear(hover, QRect(48, 16, 24, 24), ThemeAccent(), 30));
    EXPECT_TRUE(AnyPixelNear(hover, QRect(20, 48, 80, 18), ThemeText(), 40)) << "label";
    // Without this the tile would still count as hovered and could keep the accent border; the
    // pressed look is card fill with the ordinary border.
    Leave(tile);
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(60, 40));
    QImage pressed = Render(tile);
    EXPECT_TRUE(ColorNear(pressed, 10, 40, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(pressed, 0, 40, ThemeBorder()));
    // The release inside the tile completes the click. Hovering and the press alone must not have
    // added to the count.
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(60, 40));
    EXPECT_EQ(clicks.count(), 1);
  }
}

// The expected colours are literals rather than ThemePanelBg() and the like, so the test also
// proves that the palette itself changes with the switch.
TEST(OwnerDrawButtonTest, ThemeSwitchNeedsOnlyARepaint) {
  ThemeScope theme(false);
  Host host;
  CTileButton tile;
  tile.Create(QString(), Rect(0, 0, 120, 80), &host.window, 1220);
  CIconButton nav;
  nav.Create(QString(), Rect(130, 0, 198, 58), &host.window, 1210);
  EXPECT_TRUE(ColorNear(Render(tile), 10, 40, 0x231B16));
  EXPECT_TRUE(ColorNear(Render(nav), 6, 29, 0x231B16));
  // The global is set directly and neither widget is told. Both must look up their colours at
  // paint time; a colour cached at creation would fail the next samples.
  LightTheme = 1;
  EXPECT_TRUE(ColorNear(Render(tile), 10, 40, 0xFFFFFF));
  EXPECT_TRUE(ColorNear(Render(tile), 0, 0, 0xFBF8F6));
  EXPECT_TRUE(ColorNear(Render(nav), 6, 29, 0xFFFFFF));
}

TEST(OwnerDrawButtonTest, SubclassingTakesTheFormButtonsPlace) {
  Host host;
  // The host window owns this button through Qt's parenting, so nothing here deletes it, even
  // after the flat button takes over.
  auto* original = new QPushButton(QStringLiteral("确定"), &host.window);
  original->setGeometry(30, 40, 80, 28);
  // The command number travels as a dynamic property; SubclassButton has to carry it over along
  // with geometry, text and enabled state.
  original->setProperty(kCommandIdProperty, 1);
  original->setEnabled(false);
  CFlatButton flat;
  ASSERT_TRUE(flat.SubclassButton(original));
  EXPECT_EQ(flat.parentWidget(), &host.window);
  EXPECT_EQ(flat.geometry(), QRect(30, 40, 80, 28));
  EXPECT_EQ(flat.text(), QStringLiteral("确定"));
  EXPECT_EQ(flat.CommandId(), 1);
  EXPECT_FALSE(flat.isEnabled());
  EXPECT_TRUE(original->isHidden());
  // With no button to replace, the call reports failure instead of dereferencing null.
  EXPECT_FALSE(flat.SubclassButton(nullptr));
}

}  // namespace
