// The quelmora executable: the process start that every console window runs under.
#include <QApplication>
#include <cstdlib>

#include "backend/installer/elevation.h"
#include "console/app/quelmora_app.h"
#include "console/app/start_seams.h"
#include "console/app/start_switches.h"
#include "ui/ui_fonts.h"

int main(int argc, char** argv) {
  const QStringList argumentList = ArgumentList(argc, argv);
  const QString arguments = argumentList.join(QLatin1Char(' '));
  // A copy started through the elevation prompt says so first: the copy that started it waits for this line.
  if (ParseStartSwitches(arguments).elevated) installer::AnnounceElevatedStart();
  // The console scales its own 96-DPI sizes; Qt's scaling on top would scale them twice.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Quelmora"));
  InstallFontSubstitutions();

  QtPrompter prompter;
  SystemServiceControl service;
  PkexecElevation elevation;
  CQuelmoraApp theApp(prompter, service, elevation);
  if (!theApp.InitInstance(arguments, argumentList)) return theApp.ExitInstance();
  const int code = app.exec();
  theApp.ExitInstance();
  return code;
}
