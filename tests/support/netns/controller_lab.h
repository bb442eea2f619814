// Three namespaces on one bridge (the controller's and two members'), the test controller serving in the first,
// and a temporary folder for the members' files. Tests using it link qm_netns and qm_test_controller.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"

namespace qmtest {

struct ControllerLab {
  NetnsLab lab;
  TestController controller;
  std::string ctl, a, b;  // namespace names
  std::string url;        // the controller's address, reachable from a and b
  std::filesystem::path dir;

  // prefix is the bridge's /24 without its last number ("10.78.0"): the controller is .1, a is .2, b is .3.
  // tempName is the temporary folder's name without its random tail.
  bool Start(const std::string& prefix, const std::vector<TestNetwork>& networks, const std::string& token,
             const std::string& tempName, std::string* error) {
    ctl = lab.AddNamespace("ctl", error);
    if (ctl.empty()) return false;
    a = lab.AddNamespace("a", error);
    b = lab.AddNamespace("b", error);
    if (a.empty() || b.empty()) return false;
    if (!lab.AddBridge("br0", error)) return false;
    if (!lab.ConnectToBridge(ctl, "eth0", prefix + ".1/24", "br0", error)) return false;
    if (!lab.ConnectToBridge(a, "eth0", prefix + ".2/24", "br0", error)) return false;
    if (!lab.ConnectToBridge(b, "eth0", prefix + ".3/24", "br0", error)) return false;
    for (const TestNetwork& net : networks) controller.SetNetwork(net);
    bool started = false;
    lab.RunIn(ctl, [&] {
      TestController::Options options;
      options.bindAddress = prefix + ".1";
      options.tokens = {token};
      started = controller.Start(options, error);
    });
    if (!started) return false;
    url = "http://" + prefix + ".1:" + std::to_string(controller.Port());
    std::string pattern = (std::filesystem::temp_directory_path() / (tempName + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      if (error) *error = "mkdtemp failed for " + pattern;
      return false;
    }
    dir = pattern;
    return true;
  }

  // Call after the members' processes are gone.
  void Stop() {
    lab.Teardown();
    controller.Stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace qmtest
