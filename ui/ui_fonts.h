// The console's fonts: built from point sizes through the screen DPI into pixel heights, six of them cached for the
// process, and the face substitutions that give the design's faces a face this desktop has.
#pragma once
#include <QFont>
#include <QString>

// The faces the windows ask for by name.
extern const QString kUiFaceName;    // "微软雅黑"
extern const QString kMonoFaceName;  // "Consolas"

// Maps the design's faces onto installed ones. Call once after the application object exists, before any font is
// made.
void InstallFontSubstitutions();

// MulDiv as the window system rounds it: a × b / c to the nearest integer, halves away from zero; -1 for c = 0.
int MulDiv(int a, int b, int c);

// Pixel height MulDiv(points, ScreenDpi, 72), weight 700 when bold else 400, at most 31 characters of the face.
void CreateUiFont(QFont& font, int points, bool bold, const QString& face);
// Height as given: negative = character height, positive = cell height (character height plus internal leading),
// zero = the default height. Weight on the 100..900 scale, zero = normal.
void CreateClearTypeFont(QFont& font, int height, int weight, const QString& face);
// Character height `size`, weight 600 when semibold else 400.
void CreateFontPx(QFont& font, int size, bool semibold, const QString& face);

// Made on first use at the DPI of that moment and kept until the process ends.
const QFont& UiFontTitle();
const QFont& UiFontHeading();
const QFont& UiFontBody();
const QFont& UiFontBodyBold();
const QFont& UiFontSmall();
const QFont& UiFontMono();
