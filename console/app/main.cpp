// The quelmora executable: the process start that every console window runs under.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/installer/elevation.h"
#include "console/app/elevated_start.h"
#include "console/app/quelmora_app.h"
#include "console/app/start_seams.h"
#include "console/app/start_switches.h"
#include "console/app/tray_log.h"
#include "console/mainwnd/tray_icon.h"
#include "console/update/upgrade_swap.h"
#include "ui/ui_fonts.h"

int main(int argc, char** argv) {
  // The installed console run as root by pkexec for an upgrade: no window, nothing else of the start-up.
  if (argc > 1 && std::strcmp(argv[1], upgrade::kSwapSwitch) == 0) return upgrade::RunUpgradeSwap(argc, argv);
  const QStringList argumentList = ArgumentList(argc, argv);
  const QString arguments = argumentList.join(QLatin1Char(' '));
  const StartSwitches switches = ParseStartSwitches(arguments);
  if (switches.elevated) {
    // Before anything else runs: a copy for the local engine is the user from here on.
    std::string error;
    if (!PrepareElevatedCopy(switches, error)) {
      std::fprintf(stderr, "quelmora: cannot become the user: %s\n", error.c_str());
      AppendTrayLog(QStringLiteral("elevated copy refused: cannot become the user: ") + QString::fromStdString(error));
      return 1;
    }
    // Then it says that it runs: the copy that started it waits for this line.
    installer::AnnounceElevatedStart();
  }
  // The console scales its own 96-DPI sizes; Qt's scaling on top would scale them twice.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Quelmora"));
  app.setWindowIcon(ConsoleIcon());  // every window of the console, the side windows and dialogs too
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
