// What the start-up asks of the world, one interface each, so tests answer dialogs and stand in for the
// elevation prompt: the prompter (message boxes and task dialogs), service control and elevation.
#pragma once
#include <QString>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/installer/service_control.h"

// Results of a message box, and the close and cancel ids of a task dialog.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDCLOSE = 8;

enum class BoxIcon { Information, Warning, Error, Question };
enum class BoxButtons { Ok, YesNo, RetryCancel };

// A task dialog: custom buttons with ids, an optional Close button and an optional check box.
struct TaskDialogSpec {
  QString title;
  BoxIcon icon = BoxIcon::Information;
  QString mainInstruction;
  QString content;
  std::vector<std::pair<int, QString>> buttons;
  int defaultButton = 0;
  bool closeButton = true;
  QString checkBoxText;  // empty: no check box
  bool checkBoxChecked = false;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // A topmost box without owner; the id of the button pressed (IDOK, IDYES, IDNO, IDRETRY, IDCANCEL).
  virtual int MessageBox(const QString& text, const QString& title, BoxIcon icon, BoxButtons buttons) = 0;
  // False when the dialog cannot be shown. Otherwise `button` is the custom id chosen, IDCLOSE for the Close
  // button, IDCANCEL when it was dismissed, 0 when no button came back; `checked` the check box's end state.
  virtual bool TaskDialog(const TaskDialogSpec& spec, int& button, bool& checked) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The service answers "hello" on its socket.
  virtual bool Probe() = 0;
  virtual installer::ServiceState QueryState(uint32_t* errorCode) = 0;
  virtual bool Start(uint32_t* errorCode) = 0;
  // `message`: the installer's message, whatever the outcome.
  virtual bool Install(std::string& message) = 0;
  virtual bool LaunchInstalledClient() = 0;
  // Opens the services manager's counterpart: a terminal with the unit's status. False when no terminal can be
  // started; `output` then holds the status text to show instead.
  virtual bool OpenServicesManager(QString& output) = 0;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool IsElevated() = 0;
  // Starts the own executable again through the elevation prompt with these blank-separated switches; true when
  // the prompt was accepted and the copy runs.
  virtual bool Relaunch(const QString& arguments) = 0;
};

// The real ones: QMessageBox, systemctl and the installer, pkexec.
class QtPrompter : public Prompter {
 public:
  int MessageBox(const QString& text, const QString& title, BoxIcon icon, BoxButtons buttons) override;
  bool TaskDialog(const TaskDialogSpec& spec, int& button, bool& checked) override;
};

class SystemServiceControl : public ServiceControl {
 public:
  bool Probe() override;
  installer::ServiceState QueryState(uint32_t* errorCode) override;
  bool Start(uint32_t* errorCode) override;
  bool Install(std::string& message) override;
  bool LaunchInstalledClient() override;
  bool OpenServicesManager(QString& output) override;
};

class PkexecElevation : public Elevation {
 public:
  bool IsElevated() override;
  bool Relaunch(const QString& arguments) override;
};
