// Palettes, the DPI rule, fonts and the text helpers.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

namespace {

// Captures both palette flags when declared at the top of a test and writes them back at scope
// end, so a test that stops early cannot hand a changed theme to the next one in the same process.
struct ThemeRestore {
  unsigned char light = LightTheme;
  unsigned char conf = ConfDarkTheme;
  int dpi = ScreenDpi();
  ~ThemeRestore() {
    LightTheme = light;
    ConfDarkTheme = conf;
    // Only upward moves are allowed, so tests that raise the DPI run in processes of their own (dpi_probe).
  }
};

// One palette entry with its expected value under each flag. It holds the function, not a colour,
// because the palette has to be asked again after every flag change.
struct Role {
  const char* name;
  COLORREF (*role)();
  COLORREF light;
  COLORREF dark;
};

// Values are in COLORREF order, blue in the high byte: 0xB29108 is red 0x08, green 0x91, blue
// 0xB2. ThemeAccentDeep is the one entry here that is equal in both themes.
const Role kRoles[] = {
    {"ThemeWindowBg", ThemeWindowBg, 0xFBF8F6, 0x19130F},
    {"ThemePanelBg", ThemePanelBg, 0xFFFFFF, 0x231B16},
    {"ThemeCardBg", ThemeCardBg, 0xF8F2ED, 0x2B211B},
    {"ThemeBorder", ThemeBorder, 0xE5DBD3, 0x352A23},
    {"ThemeAccent", ThemeAccent, 0xB29108, 0xEED322},
    {"ThemeAccentDeep", ThemeAccentDeep, 0x90740E, 0x90740E},
    {"ThemeText", ThemeText, 0x37291F, 0xEBE7E5},
    {"ThemeMutedText", ThemeMutedText, 0x80726B, 0x9E948B},
    {"ThemeSuccess", ThemeSuccess, 0x699605, 0x99D334},
    {"ThemeDanger", ThemeDanger, 0x1C1CB9, 0x7171F8},
    {"ThemeWarning", ThemeWarning, 0x0953B4, 0x24BFFB},
    {"ThemeAccentTint", ThemeAccentTint, 0xF6F0D6, 0x3A2D1F},
    {"ThemeSelectedRow", ThemeSelectedRow, 0xF8F2ED, 0x322618},
    {"ThemeBorderStrong", ThemeBorderStrong, 0xE5DBD3, 0x463930},
};

// Of the roles also found in kRoles, just the dark AccentTint has another value (0x403414 against
// 0x3A2D1F). A conference role following the console flag is therefore caught by setting the two
// flags apart, not by the numbers alone.
const Role kConfRoles[] = {
    {"WindowBg", qmconf::ThemeWindowBg, 0xFBF8F6, 0x19130F},
    {"PanelBg", qmconf::ThemePanelBg, 0xFFFFFF, 0x231B16},
    {"CardBg", qmconf::ThemeCardBg, 0xF8F2ED, 0x2B211B},
    {"Border", qmconf::ThemeBorder, 0xE5DBD3, 0x352A23},
    {"Accent", qmconf::ThemeAccent, 0xB29108, 0xEED322},
    {"AccentDeep", qmconf::ThemeAccentDeep, 0x90740E, 0x90740E},
    {"Text", qmconf::ThemeText, 0x37291F, 0xEBE7E5},
    {"MutedText", qmconf::ThemeMutedText, 0x80726B, 0x9E948B},
    {"Success", qmconf::ThemeSuccess, 0x699605, 0x99D334},
    {"Danger", qmconf::ThemeDanger, 0x1C1CB9, 0x7171F8},
    {"Warning", qmconf::ThemeWarning, 0x0953B4, 0x24BFFB},
    {"AccentTint", qmconf::ThemeAccentTint, 0xF6F0D6, 0x403414},
    {"ConfBubbleBg", qmconf::ConfBubbleBg, 0xF9F5F3, 0x2B211B},
    {"ConfOuterBorder", qmconf::ConfOuterBorder, 0xBBA694, 0x745C4A},
};

TEST(ThemeTest, ConsolePaletteFollowsTheFlagAndConferenceDoesNot) {
  ThemeRestore restore;
  ConfDarkTheme = 0;
  // Holds only while no earlier test in the process leaves LightTheme set, which is what
  // ThemeRestore is for.
  EXPECT_EQ(LightTheme, 0) << "the console starts dark";
  // 7 shows that any non-zero flag means light, not just 1.
  for (unsigned char light : {0, 1, 7}) {
    LightTheme = light;
    for (const Role& r : kRoles) EXPECT_EQ(r.role(), light ? r.light : r.dark) << r.name << " light=" << int(light);
    // The conference keeps its own flag: light here whatever the console says.
    for (const Role& r : kConfRoles) EXPECT_EQ(r.role(), r.light) << r.name;
  }
  // The same independence with the conference dark: neither console value may pull its roles back
  // to light.
  ConfDarkTheme = 1;
  for (unsigned char light : {0, 1}) {
    LightTheme = light;
    for (const Role& r : kConfRoles) EXPECT_EQ(r.role(), r.dark) << r.name;
  }
  LightTheme = 1;
  // The two pickers take their arguments in opposite order: PickThemeColor has the dark colour
  // first and the light one second, PickConfColor the light one first. Both flags are 1 here, so
  // both return the second argument; with both 0 they return the first.
  EXPECT_EQ(PickThemeColor(0x111111, 0x222222), 0x222222u);
  EXPECT_EQ(qmconf::PickConfColor(0x111111, 0x222222), 0x222222u);  // dark conference
  LightTheme = 0;
  ConfDarkTheme = 0;
  EXPECT_EQ(PickThemeColor(0x111111, 0x222222), 0x111111u);
  EXPECT_EQ(qmconf::PickConfColor(0x111111, 0x222222), 0x111111u);
}

TEST(ThemeTest, ColorrefConvertsInItsOwnByteOrderAndBrushesPerTheme) {
  ThemeRestore restore;
  QColor c = ToQColor(0xB29108);  // 0x00BBGGRR
  EXPECT_EQ(c.red(), 0x08);
  EXPECT_EQ(c.green(), 0x91);
  EXPECT_EQ(c.blue(), 0xB2);
  // The round trip gives the same number back, so the two conversions agree on the byte order.
  EXPECT_EQ(FromQColor(c), 0xB29108u);
  EXPECT_EQ(RGB(0x12, 0x34, 0x56), 0x563412u);
  LightTheme = 0;
  // The address is kept, not a copy, so that it can be compared with the brush handed out after
  // the theme changes.
  const QBrush* dark = &ThemeCardBrush();
  EXPECT_EQ(FromQColor(dark->color()), 0x2B211Bu);
  LightTheme = 1;
  const QBrush* light = &ThemeCardBrush();
  EXPECT_EQ(FromQColor(light->color()), 0xF8F2EDu);
  // Different addresses mean that a theme switch selects another brush and does not recolour the
  // one a caller may still hold.
  EXPECT_NE(dark, light);
  EXPECT_EQ(light, &ThemeCardBrush()) << "made once, kept";
  EXPECT_LT(ApplyDarkCaption(nullptr, true, ThemeWindowBg()), 0) << "no caption colouring here";
}

TEST(ThemeTest, ScreenDpiIgnoresValuesBelow96) {
  // Needs a process whose DPI has not been raised yet, since the setter cannot bring it back down
  // to 96.
  EXPECT_EQ(ScreenDpi(), 96);
  SetScreenDpi(72);
  EXPECT_EQ(ScreenDpi(), 96);
  SetScreenDpi(0);
  EXPECT_EQ(ScreenDpi(), 96);
  SetScreenDpi(-144);
  EXPECT_EQ(ScreenDpi(), 96);
  // At 96 DPI scaling is the identity, for negative lengths too.
  EXPECT_EQ(ScaleDpi(72), 72);
  EXPECT_EQ(ScaleDpi(-7), -7);
}

TEST(TextHelpersTest, FormatByteSize) {
  // A unit is left only when its limit is exceeded: 1024 stays "1024 B", while 1025 / 1024 = 1.001
  // prints as "1.0 KB". 5 GB plus 536870912 bytes, half a GB, gives "5.5 GB". Negative counts stay
  // in bytes, and INT64_MIN is there because negating it would overflow.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1, "1 B"},
      {1024, "1024 B"},    {1025, "1.0 KB"},
      {1536, "1.5 KB"},    {1048576, "1024.0 KB"},
      {1048577, "1.0 MB"}, {1073741824, "1024.0 MB"},
      {1073741825, "1.0 GB"}, {5LL * 1073741824 + 536870912, "5.5 GB"},
      {-5, "-5 B"},        {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(TextHelpersTest, FormatByteSizeIgnoresTheDesktopLocale) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because the text returned by setlocale may be overwritten by the next setlocale call.
  std::string saved = old ? old : "C";
  // A failed setlocale leaves the locale as it was, so skipping here has nothing to restore.
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no decimal-comma locale";
  // With this locale active, printf-style formatting would write "1,5". EXPECT, unlike ASSERT,
  // lets the test go on to the restoring call below.
  EXPECT_EQ(FormatByteSize(1536), QStringLiteral("1.5 KB"));
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextHelpersTest, Utf8Conversions) {
  // A null pointer reads as empty text, the same as "".
  EXPECT_TRUE(Utf8ToCString(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_TRUE(Utf8ToCString("").isEmpty());
  EXPECT_EQ(Utf8ToCString("已入网 ok"), QStringLiteral("已入网 ok"));
  // The C text ends at its terminator.
  const char embedded[] = "ab\0cd";
  EXPECT_EQ(Utf8ToCString(embedded), QStringLiteral("ab"));
  EXPECT_TRUE(CStringToUtf8(QString()).isEmpty());
  EXPECT_EQ(CStringToUtf8(QStringLiteral("网络 ID")), QByteArray("网络 ID"));
  EXPECT_EQ(CStringToUtf8String(QStringLiteral("网络")), std::string("网络"));
}

TEST(TextHelpersTest, BackendModeName) {
  EXPECT_EQ(BackendModeName(BackendMode::Service), QStringLiteral("后台服务"));
  EXPECT_EQ(BackendModeName(BackendMode::LocalEngine), QStringLiteral("本机引擎"));
  // None shares the text of LocalEngine, so the displayed name cannot tell these two modes apart.
  EXPECT_EQ(BackendModeName(BackendMode::None), QStringLiteral("本机引擎"));
}

TEST(TextHelpersTest, SetTextIfChangedLeavesAnUnchangedEditAlone) {
  QLineEdit edit;
  edit.setText(QStringLiteral("19973"));
  // The cursor is the probe: QLineEdit::setText moves it to the end, so a needless set would leave
  // it at 5 instead of 2.
  edit.setCursorPosition(2);
  SetTextIfChanged(&edit, QStringLiteral("19973"));
  EXPECT_EQ(edit.cursorPosition(), 2) << "an equal text must not be set again";
  SetTextIfChanged(&edit, QStringLiteral("3389"));
  EXPECT_EQ(edit.text(), QStringLiteral("3389"));

  // The same helper has to find the right property for each widget: the text of an edit or a
  // label, the window title of a plain widget.
  QLabel label;
  SetTextIfChanged(&label, QStringLiteral("在线"));
  EXPECT_EQ(label.text(), QStringLiteral("在线"));
  QWidget plain;
  SetTextIfChanged(&plain, QStringLiteral("Quelmora"));
  EXPECT_EQ(plain.windowTitle(), QStringLiteral("Quelmora"));
  // A null widget is accepted; the check is simply that the call returns.
  SetTextIfChanged(nullptr, QStringLiteral("x"));
}

TEST(TextHelpersTest, ShowIfChangedShowsWithoutActivating) {
  QWidget parent;
  // Lets the parent count as visible without appearing on the desktop. The child's isVisible() can
  // only become true while its parent is shown.
  parent.setAttribute(Qt::WA_DontShowOnScreen);
  parent.show();
  QWidget* child = new QWidget(&parent);
  child->hide();
  ShowIfChanged(child, true);
  EXPECT_TRUE(child->isVisible());
  EXPECT_TRUE(child->testAttribute(Qt::WA_ShowWithoutActivating));
  // Showing a child that is already visible must leave it visible.
  ShowIfChanged(child, true);
  EXPECT_TRUE(child->isVisible());
  ShowIfChanged(child, false);
  // isHidden() reads the child's own state, so it proves the child itself was hidden, which a
  // false isVisible() would not.
  EXPECT_TRUE(child->isHidden());
  ShowIfChanged(nullptr, true);
}

TEST(FontTest, UiFontsHaveTheirPixelHeightsAndAnInstalledFace) {
  // Points to pixels: 9 * 96 / 72 = 12. Results are rounded, not cut: -7 * 144 / 96 = -10.5
  // becomes -11. A zero divisor gives -1 instead of dividing.
  EXPECT_EQ(MulDiv(9, 96, 72), 12);
  EXPECT_EQ(MulDiv(9, 120, 72), 15);
  EXPECT_EQ(MulDiv(8, 120, 72), 13);  // 13.33
  EXPECT_EQ(MulDiv(-7, 144, 96), -11);  // halves away from zero
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
  const struct {
    const char* name;
    const QFont& font;
    int pixels;
    int weight;
  } cases[] = {
      {"title", UiFontTitle(), 21, QFont::Bold},  {"heading", UiFontHeading(), 13, QFont::Bold},
      {"body", UiFontBody(), 12, QFont::Normal},  {"bodyBold", UiFontBodyBold(), 12, QFont::Bold},
      {"small", UiFontSmall(), 11, QFont::Normal}, {"mono", UiFontMono(), 11, QFont::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.font.pixelSize(), c.pixels) << c.name;
    EXPECT_EQ(c.font.weight(), c.weight) << c.name;
  }
  // Two calls return the same object, so the font is shared and callers may keep a reference to
  // it.
  EXPECT_EQ(&UiFontBody(), &UiFontBody());
  // The design's faces resolve to the installed CJK face and the monospace face.
  EXPECT_EQ(QFontInfo(UiFontBody()).family(), QStringLiteral("WenQuanYi Micro Hei"));
  // QFontInfo names the face really matched, while QFont::family() would only repeat the requested
  // name. These checks need both faces installed on the machine running them.
  EXPECT_EQ(QFontInfo(UiFontMono()).family(), QStringLiteral("DejaVu Sans Mono"));
  QFont segoe;
  CreateUiFont(segoe, 9, false, QStringLiteral("Segoe UI"));
  EXPECT_EQ(QFontInfo(segoe).family(), QStringLiteral("WenQuanYi Micro Hei"));

  QFont px;
  CreateFontPx(px, 14, true, kUiFaceName);
  EXPECT_EQ(px.pixelSize(), 14);
  // The bold flag gives DemiBold here, not the Bold that UiFontBodyBold carries.
  EXPECT_EQ(px.weight(), QFont::DemiBold);
  QFont cell;
  CreateClearTypeFont(cell, 20, 700, kUiFaceName);
  // 20 is the height of the whole cell, so ascent plus descent must fit within it; CreateFontPx
  // above takes the pixel size itself.
  EXPECT_LE(QFontMetrics(cell).ascent() + QFontMetrics(cell).descent(), 20);
  EXPECT_EQ(cell.weight(), QFont::Bold);
  QFont longFace;
  CreateUiFont(longFace, 9, false, QString(40, QChar('x')));
  // A face name of 40 characters is cut to 31.
  EXPECT_EQ(longFace.family().size(), 31);
}

}  // namespace
