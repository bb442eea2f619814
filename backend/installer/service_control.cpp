// systemctl show/unmask/enable/start with argument lists through the process runner; the unit name is fixed.
#include "backend/installer/service_control.h"

#include <unistd.h>

#include <sstream>

#include "backend/installer/installer_constants.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace installer {
namespace {

// Finds out the state of one systemd unit and starts it, by running systemctl and reading its
// output. Systemctl turns each run into success or an error code; ShowUnit adds the parsing of the
// three properties into a UnitStatus. ServiceStateFromUnit maps that status to a state without
// running anything. The start path queries first, lifts a mask or enables the unit if needed, asks
// for the start, then queries again until the unit is active. No state is kept between calls, so
// each query asks systemd afresh.
constexpr uint32_t kCodeNotStarted = 2;      // systemctl missing or not startable
constexpr uint32_t kCodeTimedOut = 110;      // systemctl did not answer in time
constexpr uint32_t kCodeAlreadyRunning = 1056;
constexpr uint32_t kCodeNeverStarted = 1077;
constexpr uint32_t kCodeNotInstalled = 1060;

// One systemctl run; true when it exited 0. `code` gets the failure's code.
bool Systemctl(const std::vector<std::string>& args, std::string* output, uint32_t& code) {
  code = 0;
  const std::string program = platform::ProgramPath("systemctl");
  if (program.empty()) {
    code = kCodeNotStarted;
    return false;
  }
  platform::ProcessRequest request;
  request.program = program;
  request.args = args;
  request.timeoutMs = kSystemctlTimeoutMs;
  request.captureOutput = output != nullptr;
  platform::ProcessResult result;
  platform::RunProcess(request, &result);
  if (output) *output = result.output;
  // The order matters: an exit code means something only for a process that started and ended by
  // itself. Exit code 5 is passed on as 5, a negative one becomes 1, so a failure never leaves
  // `code` at 0.
  if (!result.started) code = kCodeNotStarted;
  else if (result.timedOut) code = kCodeTimedOut;
  else if (result.exitCode != 0) code = static_cast<uint32_t>(result.exitCode > 0 ? result.exitCode : 1);
  return code == 0;
}

bool ShowUnit(UnitStatus& status, uint32_t& code) {
  std::string out;
  if (!Systemctl({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState", kServiceUnitName}, &out,
                 code)) {
    return false;
  }
  // systemctl succeeded but its output had no LoadState. Code 0 with a false result tells this
  // apart from a failed run.
  if (!ParseUnitShow(out, status)) {
    code = 0;
    return false;
  }
  return true;
}

void SetCode(uint32_t* out, uint32_t code) {
  if (out) *out = code;
}

}  // namespace

bool ParseUnitShow(const std::string& text, UnitStatus& status) {
  // Old values are cleared first, so a property missing from the text reads as empty and not as
  // the previous query's value.
  status = UnitStatus{};
  bool sawLoad = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first '=' splits the line, so a value may itself contain one. "UnitFileState=" gives an
    // empty value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "LoadState") {
      status.loadState = value;
      sawLoad = true;
    } else if (key == "ActiveState") {
      status.activeState = value;
    } else if (key == "UnitFileState") {
      status.unitFileState = value;
    }
  }
  return sawLoad;
}

int ServiceStartType(const UnitStatus& status) {
  const std::string& s = status.unitFileState;
  if (s == "disabled" || s == "masked" || s == "masked-runtime") return 4;
  if (s == "enabled" || s == "enabled-runtime" || s == "linked" || s == "linked-runtime" || s == "alias") return 2;
  if (s == "static" || s == "indirect" || s == "generated" || s == "transient") return 3;
  // Reached when UnitFileState is empty or unknown; a mask can then still be told from LoadState.
  if (status.loadState == "masked") return 4;
  return 0;
}

ServiceState ServiceStateFromUnit(const UnitStatus& status, uint32_t* errorCode) {
  SetCode(errorCode, 0);
  if (status.loadState == "not-found") return ServiceState::NotInstalled;
  // This must come before the "loaded" test: a masked unit has LoadState "masked" and would
  // otherwise end as Error. A disabled unit that is active also stops here.
  if (ServiceStartType(status) == 4) return ServiceState::Disabled;
  if (status.loadState != "loaded") return ServiceState::Error;
  const std::string& a = status.activeState;
  if (a == "active" || a == "reloading") return ServiceState::Running;
  if (a == "activating") return ServiceState::StartPending;
  if (a == "deactivating") return ServiceState::StopPending;
  if (a == "inactive" || a == "failed") return ServiceState::Stopped;
  return ServiceState::Error;
}

ServiceState QueryServiceState(uint32_t* errorCode) {
  SetCode(errorCode, 0);
  UnitStatus status;
  uint32_t code = 0;
  if (!ShowUnit(status, code)) {
    SetCode(errorCode, code);
    return ServiceState::Error;
  }
  return ServiceStateFromUnit(status, errorCode);
}

bool StartBackgroundService(uint32_t* errorCode) {
  return StartBackgroundServiceWith(kStartLooks, kStartLookPauseMs, errorCode);
}

bool StartBackgroundServiceWith(int looks, int pauseMs, uint32_t* errorCode) {
  SetCode(errorCode, 0);
  UnitStatus status;
  uint32_t code = 0;
  if (!ShowUnit(status, code)) {
    SetCode(errorCode, code);
    return false;
  }
  if (status.loadState == "not-found") {
    SetCode(errorCode, kCodeNotInstalled);
    return false;
  }
  if (ServiceStartType(status) == 4) {
    // A masked unit reads as disabled, but systemd refuses to enable it while the mask is there.
    const bool masked = status.loadState == "masked" || status.unitFileState.rfind("masked", 0) == 0;
    // The unmask has to succeed before enable is tried; if it fails, `code` keeps the unmask's
    // failure. A unit that is only disabled goes straight to enable.
    if ((masked && !Systemctl({"unmask", kServiceUnitName}, nullptr, code)) ||
        !Systemctl({"enable", kServiceUnitName}, nullptr, code)) {
      SetCode(errorCode, code);
      return false;
    }
  }
  // systemd starts an active unit without complaint; "already running" is what it was before the start.
  const bool alreadyRunning = status.activeState == "active";
  // With --no-block systemctl returns once the job is queued, not when the unit runs. Success here
  // is therefore not enough, and the loop below has to look for "active".
  if (!Systemctl({"start", "--no-block", kServiceUnitName}, nullptr, code)) {
    SetCode(errorCode, code ? code : kCodeNeverStarted);
    return false;
  }
  // A failed query counts as a look that did not find the unit running; its code is not reported.
  // The pause follows the last look too, so 40 looks of 250 ms sleep 10 seconds in all before
  // giving up. With zero looks the result is false at once.
  for (int i = 0; i < looks; ++i) {
    if (ShowUnit(status, code) && status.activeState == "active") return true;
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
  }
  SetCode(errorCode, alreadyRunning ? kCodeAlreadyRunning : kCodeNeverStarted);
  return false;
}

}  // namespace installer
