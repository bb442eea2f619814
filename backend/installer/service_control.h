// The background service's state and start through systemd (`systemctl` on the unit quelmora.service).
#pragma once
#include <cstdint>
#include <string>

namespace installer {

enum class ServiceState : int32_t {
  Error = 0,
  NotInstalled = 1,
  Stopped = 2,
  StartPending = 3,
  Running = 4,
  StopPending = 5,
  Disabled = 6,
};

// The unit's properties that decide its state, as `systemctl show` prints them.
struct UnitStatus {
  std::string loadState;
  std::string activeState;
  std::string unitFileState;
};

// Reads "Key=value" lines; false when LoadState is missing (the output is not from `systemctl show`).
bool ParseUnitShow(const std::string& text, UnitStatus& status);

// The start type in the service manager's numbers: 2 automatic (enabled), 3 on demand (static, indirect, ...),
// 4 disabled (disabled or masked), 0 when it cannot be told.
int ServiceStartType(const UnitStatus& status);

// The state table: not-found → NotInstalled; disabled start type → Disabled whatever runs; then active or
// reloading → Running, activating → StartPending, deactivating → StopPending, inactive or failed → Stopped; any
// other state → Error with code 0.
ServiceState ServiceStateFromUnit(const UnitStatus& status, uint32_t* errorCode);

// Asks systemctl. Error codes: systemctl's exit code when it failed, 2 when it is not installed or cannot start,
// 110 when it did not answer in time, 0 for an unknown state.
ServiceState QueryServiceState(uint32_t* errorCode = nullptr);

// Enables a disabled unit (unmasking a masked one first), starts it and looks up to 40 times, 250 ms apart, for
// it to run. False with systemctl's code when a step failed, else 1056 when it already ran before, else 1077.
bool StartBackgroundService(uint32_t* errorCode = nullptr);
// The same with other looks (tests).
bool StartBackgroundServiceWith(int looks, int pauseMs, uint32_t* errorCode);

}  // namespace installer
