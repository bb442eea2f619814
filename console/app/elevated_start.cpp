// The start of an elevated copy: the drop to the user for the local engine.
#include "console/app/elevated_start.h"

#include <unistd.h>

#include "platform/privilege.h"

bool PrepareElevatedCopy(const StartSwitches& switches, std::string& error) {
  if (switches.installService || switches.startService) return true;
  uid_t uid = 0;
  // Root's own copy (no prompt named another user) has no one else to become.
  if (!platform::PkexecUser(uid)) return true;
  return platform::DropToUserKeepingNetAdmin(uid, error);
}
