// A desktop server's settings for tests: loopback only, no firewall rule, the synthetic screen and the recording
// injector. Callers set the deny delay and anything else their case needs.
#pragma once
#include <memory>

#include "desk/desk_server.h"
#include "tests/support/desk/desk_test_doubles.h"

namespace qmtest {

inline qm::DeskServerSettings LoopbackDeskSettings(std::shared_ptr<DeskScene> scene, std::shared_ptr<InjectionLog> log) {
  qm::DeskServerSettings s;
  s.bindAddress = "127.0.0.1";
  s.port = 0;
  s.allowLoopback = true;
  s.addFirewallRule = false;
  s.makeFrameSource = [scene] { return std::make_unique<SyntheticFrameSource>(scene); };
  s.makeInjector = [log] { return std::make_unique<RecordingInjector>(log); };
  return s;
}

}  // namespace qmtest
