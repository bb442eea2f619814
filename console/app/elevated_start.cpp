// The start of an elevated copy: the drop to the user for the local engine.
#include "console/app/elevated_start.h"

#include <unistd.h>

#include "platform/privilege.h"

bool PrepareElevatedCopy(const StartSwitches& switches, std::string& error) {
  if (switches.installService || switches.startService) return true;
  uid_t uid = 0;
  if (!platform::PkexecUser(uid)) {
    // A caller this machine cannot name (no password entry) gets no copy at all rather than root's.
    if (platform::PkexecNamesACaller()) {
      error = "PKEXEC_UID names no user of this machine";
      return false;
    }
    // Root's own copy (no prompt named another user) has no one else to become.
    return true;
  }
  return platform::DropToUserKeepingNetAdmin(uid, error);
}
