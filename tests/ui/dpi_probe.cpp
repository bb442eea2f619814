// Run under QT_FONT_DPI=<dpi>: the console reads that DPI from the screen and scales and sizes fonts by it.
// Exits 0 when every figure matches, 1 with the mismatches printed otherwise.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ui/theme.h"
#include "ui/ui_fonts.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int expected = std::atoi(argv[1]);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  InstallFontSubstitutions();
  SetScreenDpi(SystemScreenDpi());
  int failures = 0;
  auto check = [&](const char* what, int got, int want) {
    if (got != want) {
      std::printf("%s: %d, expected %d\n", what, got, want);
      ++failures;
    }
  };
  check("ScreenDpi", ScreenDpi(), expected);
  struct Case {
    int value, at96, at120, at144;
  };
  const Case cases[] = {{12, 12, 15, 18}, {-7, -7, -8, -10}, {1, 1, 1, 1}, {5, 5, 6, 7}, {72, 72, 90, 108},
                        {0, 0, 0, 0},     {68, 68, 85, 102}, {58, 58, 72, 87}};
  for (const Case& c : cases) {
    int want = expected == 144 ? c.at144 : expected == 120 ? c.at120 : c.at96;
    char what[32];
    std::snprintf(what, sizeof what, "ScaleDpi(%d)", c.value);
    check(what, ScaleDpi(c.value), want);
  }
  // Fonts are sized once, at the DPI of their first use.
  check("UiFontBody", UiFontBody().pixelSize(), MulDiv(9, expected, 72));
  check("UiFontTitle", UiFontTitle().pixelSize(), MulDiv(16, expected, 72));
  SetScreenDpi(expected * 2);
  check("UiFontBody after a DPI change", UiFontBody().pixelSize(), MulDiv(9, expected, 72));
  return failures ? 1 : 0;
}
