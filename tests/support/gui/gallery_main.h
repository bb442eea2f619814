// The start that every gallery program shares: the folder argument (usage text otherwise), Qt on the offscreen
// platform unless a display is asked for, the console's own 96-DPI scaling instead of Qt's, the font
// substitutions, and the folder made. body draws the pictures there and gives the exit code.
#pragma once
#include <QApplication>
#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ui/ui_fonts.h"

namespace qmtest {

inline int RunGallery(int argc, char** argv, const char* usage, const std::function<int(const QString& folder)>& body) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  InstallFontSubstitutions();
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "%s: cannot make %s\n", argv[0], argv[1]);
    return 1;
  }
  return body(folder);
}

}  // namespace qmtest
