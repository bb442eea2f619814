// Palettes, DPI and the caption call.
#include "ui/theme.h"

#include <QGuiApplication>
#include <QScreen>

// Colours are chosen at each call from one of two flags, so a flipped flag takes effect at the
// next paint without any rebuilding. The flags have opposite senses: zero means dark for
// LightTheme but light for ConfDarkTheme, and the two pick functions take their colours in
// opposite order to match. The DPI kept here feeds both ScaleDpi and the font heights.
unsigned char LightTheme = 0;
unsigned char ConfDarkTheme = 0;

namespace {
int screenDpi = 96;
}

int ScreenDpi() { return screenDpi; }

// Set this before the first cached font is requested: those fonts keep the height they were made
// with, so a later change reaches ScaleDpi but not them.
void SetScreenDpi(int dpi) {
  if (dpi >= 96) screenDpi = dpi;
}

// At 120 DPI, 10 becomes 12, and 5 becomes 6 (6.25 truncated).
int ScaleDpi(int value) {
  // 64-bit product: a large layout value at a high DPI must not wrap before the division.
  return static_cast<int>(static_cast<int64_t>(value) * screenDpi / 96);
}

// Only reports the value; SetScreenDpi has to be called to make it count. A fractional DPI is
// truncated.
int SystemScreenDpi() {
  if (!qGuiApp) return 96;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 96;
  return static_cast<int>(screen->logicalDotsPerInch());
}

COLORREF PickThemeColor(COLORREF dark, COLORREF light) { return LightTheme ? light : dark; }

// A COLORREF holds blue in the high byte and red in the low one: 0x19130F is red 0x0F, green 0x13,
// blue 0x19.
COLORREF ThemeWindowBg() { return PickThemeColor(0x19130F, 0xFBF8F6); }
COLORREF ThemePanelBg() { return PickThemeColor(0x231B16, 0xFFFFFF); }
COLORREF ThemeCardBg() { return PickThemeColor(0x2B211B, 0xF8F2ED); }
COLORREF ThemeBorder() { return PickThemeColor(0x352A23, 0xE5DBD3); }
COLORREF ThemeAccent() { return PickThemeColor(0xEED322, 0xB29108); }
COLORREF ThemeAccentDeep() { return 0x90740E; }
COLORREF ThemeText() { return PickThemeColor(0xEBE7E5, 0x37291F); }
COLORREF ThemeMutedText() { return PickThemeColor(0x9E948B, 0x80726B); }
COLORREF ThemeSuccess() { return PickThemeColor(0x99D334, 0x699605); }
COLORREF ThemeDanger() { return PickThemeColor(0x7171F8, 0x1C1CB9); }
COLORREF ThemeWarning() { return PickThemeColor(0x24BFFB, 0x0953B4); }
COLORREF ThemeAccentTint() { return PickThemeColor(0x3A2D1F, 0xF6F0D6); }
// In the light theme this equals ThemeCardBg, so the two differ only in the dark one.
COLORREF ThemeSelectedRow() { return PickThemeColor(0x322618, 0xF8F2ED); }
COLORREF ThemeBorderStrong() { return PickThemeColor(0x463930, 0xE5DBD3); }

// The brushes repeat ThemeCardBg's two values, so change both places together. A reference fetched
// earlier keeps its old colour after a theme switch; call again to get the current one.
const QBrush& ThemeCardBrush() {
  static const QBrush* dark = nullptr;
  static const QBrush* light = nullptr;
  // Never deleted: they live as long as the process.
  if (LightTheme) {
    if (!light) light = new QBrush(ToQColor(0xF8F2ED));
    return *light;
  }
  if (!dark) dark = new QBrush(ToQColor(0x2B211B));
  return *dark;
}

int32_t ApplyDarkCaption(QWidget*, bool, COLORREF) {
  return static_cast<int32_t>(0x80004001u);  // not implemented
}

namespace qmconf {
// Light comes first here, unlike PickThemeColor; a pair copied from above must be swapped.
COLORREF PickConfColor(COLORREF light, COLORREF dark) { return ConfDarkTheme ? dark : light; }
COLORREF ThemeWindowBg() { return PickConfColor(0xFBF8F6, 0x19130F); }
COLORREF ThemePanelBg() { return PickConfColor(0xFFFFFF, 0x231B16); }
COLORREF ThemeCardBg() { return PickConfColor(0xF8F2ED, 0x2B211B); }
COLORREF ThemeBorder() { return PickConfColor(0xE5DBD3, 0x352A23); }
COLORREF ThemeAccent() { return PickConfColor(0xB29108, 0xEED322); }
COLORREF ThemeAccentDeep() { return 0x90740E; }
COLORREF ThemeText() { return PickConfColor(0x37291F, 0xEBE7E5); }
COLORREF ThemeMutedText() { return PickConfColor(0x80726B, 0x9E948B); }
COLORREF ThemeSuccess() { return PickConfColor(0x699605, 0x99D334); }
COLORREF ThemeDanger() { return PickConfColor(0x1C1CB9, 0x7171F8); }
COLORREF ThemeWarning() { return PickConfColor(0x0953B4, 0x24BFFB); }
// The dark value differs from the main palette's 0x3A2D1F; the light one is the same.
COLORREF ThemeAccentTint() { return PickConfColor(0xF6F0D6, 0x403414); }
COLORREF ConfBubbleBg() { return PickConfColor(0xF9F5F3, 0x2B211B); }
COLORREF ConfOuterBorder() { return PickConfColor(0xBBA694, 0x745C4A); }
}  // namespace qmconf
