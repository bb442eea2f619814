// The real seams of the start-up.
#include "console/app/start_seams.h"

#include <spawn.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <map>

#include "backend/installer/elevation.h"
#include "backend/installer/hidden_process.h"
#include "backend/installer/install_service.h"
#include "backend/installer/installer_constants.h"
#include "backend/service_backend.h"
#include "ui/box_buttons.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace {

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information:
      return QMessageBox::Information;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Error:
      return QMessageBox::Critical;
    case BoxIcon::Question:
      return QMessageBox::Question;
  }
  // Reached only by a value outside the four enumerators, since each of them returns from the
  // switch.
  return QMessageBox::NoIcon;
}

}  // namespace

// Modal: exec runs its own event loop and returns once the box is answered, so the box can live on
// the stack. The Qt button pressed is then translated into the id constants of the header, which
// are what callers compare with.
int QtPrompter::MessageBox(const QString& text, const QString& title, BoxIcon icon, BoxButtons buttons) {
  QMessageBox box(ToQtIcon(icon), title, text);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  switch (buttons) {
    case BoxButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case BoxButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case BoxButtons::RetryCancel:
      box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
      break;
  }
  // Runs after the switch because it is handed the box with its standard buttons already in place;
  // TaskDialog keeps the same order.
  NameStandardButtons(box);
  box.exec();
  // With no clicked button standardButton gives NoButton, which falls to the default together with
  // Cancel, so both report IDCANCEL.
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
      return IDOK;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    case QMessageBox::Retry:
      return IDRETRY;
    default:
      return IDCANCEL;
  }
}

bool QtPrompter::TaskDialog(const TaskDialogSpec& spec, int& button, bool& checked) {
  QMessageBox box(ToQtIcon(spec.icon), spec.title, spec.mainInstruction);
  box.setInformativeText(spec.content);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  std::map<QAbstractButton*, int> ids;
  // clickedButton returns a pointer, so the map leads from each custom button back to its id: with
  // {10, A} and {11, B}, a click on B finds 11. An id that matches none of the buttons as
  // defaultButton leaves the choice of default to Qt.
  for (const auto& [id, text] : spec.buttons) {
    QPushButton* b = box.addButton(text, QMessageBox::AcceptRole);
    ids[b] = id;
    if (id == spec.defaultButton) box.setDefaultButton(b);
  }
  QAbstractButton* close = nullptr;
  if (spec.closeButton) {
    close = box.addButton(QMessageBox::Close);
    // Escape and the window's own close control then count as a press of this button and come back
    // as IDCLOSE.
    box.setEscapeButton(close);
  }
  QCheckBox* check = nullptr;
  if (!spec.checkBoxText.isEmpty()) {
    // Made without a parent; setCheckBox hands it to the box, which deletes it.
    check = new QCheckBox(spec.checkBoxText);
    check->setChecked(spec.checkBoxChecked);
    box.setCheckBox(check);
  }
  NameStandardButtons(box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // The null test must come first: without a Close button `close` is null too, and a missing click
  // would compare equal to it and be reported as IDCLOSE.
  if (!clicked) button = IDCANCEL;
  else if (clicked == close) button = IDCLOSE;
  else if (auto it = ids.find(clicked); it != ids.end()) button = it->second;
  else button = 0;
  checked = check && check->isChecked();
  return true;
}

bool SystemServiceControl::Probe() { return ProbeService(); }

installer::ServiceState SystemServiceControl::QueryState(uint32_t* errorCode) {
  return installer::QueryServiceState(errorCode);
}

bool SystemServiceControl::Start(uint32_t* errorCode) { return installer::StartBackgroundService(errorCode); }

bool SystemServiceControl::Install(std::string& message) { return installer::InstallBackgroundService(message); }

bool SystemServiceControl::LaunchInstalledClient() { return installer::LaunchInstalledClient(); }

// Tries a terminal first and leaves `output` untouched when that works. Otherwise it fills
// `output` with the status text and returns false, also when that text was fetched successfully.
bool SystemServiceControl::OpenServicesManager(QString& output) {
  const std::string systemctl = platform::ProgramPath("systemctl");
  const std::string terminal = platform::ProgramPath("x-terminal-emulator");
  if (!terminal.empty() && !systemctl.empty()) {
    pid_t pid = -1;
    // Detached in a session of its own; the terminal outlives the start.
    if (installer::SpawnHidden({terminal, "-e", systemctl, "status", installer::kServiceUnitName}, -1, false,
                               POSIX_SPAWN_SETSID, pid)) {
      return true;
    }
  }
  // Without systemctl there is no status to fetch, so the text is the command line itself.
  if (systemctl.empty()) {
    output = QStringLiteral("systemctl status %1").arg(QString::fromLatin1(installer::kServiceUnitName));
    return false;
  }
  platform::ProcessRequest request;
  request.program = systemctl;
  request.args = {"status", "--no-pager", installer::kServiceUnitName};
  request.timeoutMs = installer::kSystemctlTimeoutMs;
  request.captureOutput = true;
  platform::ProcessResult result;
  // The outcome is not checked: systemctl status exits non-zero for a stopped unit as well, and
  // its text is still what the caller has to show.
  platform::RunProcess(request, &result);
  output = QString::fromUtf8(result.output.data(), static_cast<qsizetype>(result.output.size()));
  return false;
}

bool PkexecElevation::IsElevated() { return installer::IsProcessElevated(); }

bool PkexecElevation::Relaunch(const QString& arguments) { return installer::RelaunchElevated(arguments.toStdString()); }
