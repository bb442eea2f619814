// The quelmora executable: the process start that every console window runs under.
#include <QApplication>
#include <cstdlib>

#include "console/ui/ui_fonts.h"

int main(int argc, char** argv) {
  // The console scales its own 96-DPI sizes; Qt's scaling on top would scale them twice.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Quelmora"));
  InstallFontSubstitutions();
  // The application start-up (command line, single instance, backend choice, main window) fills in here; until
  // it does, the process starts and ends without a window.
  return 0;
}
