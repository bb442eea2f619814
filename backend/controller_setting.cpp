// The controller setting read from its override variables, with the built-in default address.
#include "backend/controller_setting.h"

#include <cstdlib>

#include "backend/backend_constants.h"
#include "platform/privilege.h"

namespace {

// A privileged process (the installer's root copy, the elevated console) takes the controller from its caller's
// environment only under the test switch.
std::string Variable(const char* name) {
  const char* v = platform::OverrideVariable(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ControllerBaseUrl() {
  std::string url = Variable(backend::kControllerUrlVariable);
  return url.empty() ? std::string(backend::kDefaultControllerBaseUrl) : url;
}

std::string ControllerCaFile() { return Variable(backend::kControllerCaFileVariable); }
