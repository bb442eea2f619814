// An elevated copy that starts, as the console's windows do, each program the console starts for the user:
// "elevated-actions <action> <value>" with the actions open (a received file), folder (show it in its folder),
// url (a member's NAS page or the web console), terminal (the services manager) and rdp (the remote-desktop
// client towards a member). It begins as the console's main() does, through PrepareElevatedCopy, and then uses
// the console's own openers.
#include <QApplication>
#include <QString>
#include <cstdio>
#include <string>

#include "console/app/elevated_start.h"
#include "console/app/start_seams.h"
#include "console/fileshare/side_window_seams.h"
#include "desk/window/desk_remote_launch.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string error;
  if (!PrepareElevatedCopy(ParseStartSwitches(QStringLiteral("--portable --elevated")), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  QApplication app(argc, argv);
  const std::string action = argv[1];
  const QString value = QString::fromUtf8(argv[2]);
  XdgDesktopShell shell;
  bool ok = false;
  if (action == "open") {
    ok = shell.OpenPath(value);
  } else if (action == "folder") {
    ok = shell.ShowInFolder(value);
  } else if (action == "url") {
    ok = shell.OpenUrl(value);
  } else if (action == "terminal") {
    SystemServiceControl service;
    QString output;
    ok = service.OpenServicesManager(output);
  } else if (action == "rdp") {
    ok = StartRemoteDesktop(value.toStdString(), false) > 32;
  }
  return ok ? 0 : 1;
}
