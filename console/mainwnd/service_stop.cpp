// The stop of the background service: `systemctl stop --no-block` on the unit, then the state looks.
#include "console/mainwnd/service_stop.h"

#include <chrono>
#include <thread>

#include "backend/installer/installer_constants.h"
#include "backend/installer/service_control.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

bool StopBackgroundService(int looks, int pauseMs) {
  const std::string systemctl = platform::ProgramPath("systemctl");
  if (systemctl.empty()) return false;
  uint32_t code = 0;
  installer::ServiceState state = installer::QueryServiceState(&code);
  // A unit that is not there, or a manager that does not answer, cannot be stopped.
  if (state == installer::ServiceState::NotInstalled || state == installer::ServiceState::Error) return false;
  platform::ProcessRequest request;
  request.program = systemctl;
  request.args = {"stop", "--no-block", installer::kServiceUnitName};
  request.timeoutMs = installer::kSystemctlTimeoutMs;
  platform::ProcessResult result;
  platform::RunProcess(request, &result);
  if (!result.started) return false;
  state = installer::QueryServiceState(&code);
  for (int i = 0; i < looks && state != installer::ServiceState::Stopped; ++i) {
    if (state == installer::ServiceState::Error || state == installer::ServiceState::NotInstalled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    state = installer::QueryServiceState(&code);
  }
  return state == installer::ServiceState::Stopped;
}
