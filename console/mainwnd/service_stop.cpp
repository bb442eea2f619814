// The stop of the background service: `systemctl stop --no-block` on the unit, then looks at its active state.
#include "console/mainwnd/service_stop.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/installer/installer_constants.h"
#include "backend/installer/service_control.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace {

enum class Look { Running, Stopped, Failed };

bool Run(const std::string& systemctl, std::vector<std::string> args, std::string* output) {
  platform::ProcessRequest request;
  request.program = systemctl;
  request.args = std::move(args);
  request.timeoutMs = installer::kSystemctlTimeoutMs;
  request.captureOutput = output != nullptr;
  platform::ProcessResult result;
  platform::RunProcess(request, &result);
  if (output) *output = result.output;
  return result.started && !result.timedOut && result.exitCode == 0;
}

// The active state alone: a disabled unit that is stopped counts as stopped.
Look LookAt(const std::string& systemctl) {
  std::string out;
  if (!Run(systemctl, {"show", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState",
                       installer::kServiceUnitName},
           &out))
    return Look::Failed;
  installer::UnitStatus status;
  if (!installer::ParseUnitShow(out, status) || status.loadState == "not-found") return Look::Failed;
  if (status.activeState == "inactive" || status.activeState == "failed") return Look::Stopped;
  return Look::Running;
}

}  // namespace

bool StopBackgroundService(int looks, int pauseMs) {
  const std::string systemctl = platform::ProgramPath("systemctl");
  if (systemctl.empty()) return false;
  // A unit that is not there, or a manager that does not answer, cannot be stopped.
  Look look = LookAt(systemctl);
  if (look == Look::Failed) return false;
  Run(systemctl, {"stop", "--no-block", installer::kServiceUnitName}, nullptr);
  look = LookAt(systemctl);
  for (int i = 0; i < looks && look == Look::Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    look = LookAt(systemctl);
  }
  return look == Look::Stopped;
}
