// The test switch CTest gives every test (the path of the build's marker), passed on to the processes a test
// starts with an environment of its own.
#pragma once
#include <cstdlib>
#include <string>

namespace qmtest {

inline std::string StandInsSwitchValue() {
  const char* v = std::getenv("QUELMORA_TEST_STANDINS");
  return v ? v : "";
}

// "QUELMORA_TEST_STANDINS=<marker>", for an environment list.
inline std::string StandInsSwitch() { return "QUELMORA_TEST_STANDINS=" + StandInsSwitchValue(); }

}  // namespace qmtest
