// The console's look: the process-wide theme flag and its two palettes, the conference's own palette, the screen
// DPI with its scaling rule, and the no-op dark caption.
#pragma once
#include <QBrush>
#include <cstdint>

#include "ui/colorref.h"

class QWidget;

// Zero: dark theme (the start), non-zero: light. Every painter reads it at paint time.
extern unsigned char LightTheme;

int ScreenDpi();
// Values below 96 keep the previous DPI.
void SetScreenDpi(int dpi);
// value × ScreenDpi / 96, truncated toward zero.
int ScaleDpi(int value);
// The screen's DPI as the system reports it (logical dots per inch of the primary screen), 96 without a screen.
int SystemScreenDpi();

// Dark colour first.
COLORREF PickThemeColor(COLORREF dark, COLORREF light);
COLORREF ThemeWindowBg();
COLORREF ThemePanelBg();
COLORREF ThemeCardBg();
COLORREF ThemeBorder();
COLORREF ThemeAccent();
COLORREF ThemeAccentDeep();
COLORREF ThemeText();
COLORREF ThemeMutedText();
COLORREF ThemeSuccess();
COLORREF ThemeDanger();
COLORREF ThemeWarning();
COLORREF ThemeAccentTint();
COLORREF ThemeSelectedRow();
COLORREF ThemeBorderStrong();
// One brush per theme, made on first use and kept for the process (background of themed edits).
const QBrush& ThemeCardBrush();

// Title-bar colouring has no counterpart on this desktop: the window keeps the window manager's caption. Returns
// a failure code (negative), as a refused call would.
int32_t ApplyDarkCaption(QWidget* window, bool dark, COLORREF caption);

// The conference window's own palette: its flag is non-zero for dark and starts light whatever LightTheme says.
extern unsigned char ConfDarkTheme;

namespace qmconf {
// Light colour first.
COLORREF PickConfColor(COLORREF light, COLORREF dark);
COLORREF ThemeWindowBg();
COLORREF ThemePanelBg();
COLORREF ThemeCardBg();
COLORREF ThemeBorder();
COLORREF ThemeAccent();
COLORREF ThemeAccentDeep();
COLORREF ThemeText();
COLORREF ThemeMutedText();
COLORREF ThemeSuccess();
COLORREF ThemeDanger();
COLORREF ThemeWarning();
// Fill of the user's own chat bubbles.
COLORREF ThemeAccentTint();
// Fill of other members' chat bubbles.
COLORREF ConfBubbleBg();
// Outer line of the double frame around the chat area and the input box.
COLORREF ConfOuterBorder();
}  // namespace qmconf
