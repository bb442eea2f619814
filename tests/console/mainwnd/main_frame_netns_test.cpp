// The main window end to end: a console window in local engine mode in one namespace joins through its worker set,
// a second node (a backend stand-in) joins from another, and the window's network list and member rows show the
// joined network and the other member online; the window's picture is kept for people to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/common/control_socket.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNet = "5a1c00e2b4d6f801";
constexpr const char* kToken = "mainwnd-token";

std::vector<std::string> EnvFor(const fs::path& root, const std::string& url) {
  fs::create_directories(root / "appdata");
  return {
      "QUELMORA_APPDATA=" + (root / "appdata").string(),
      "QUELMORA_LOCALAPPDATA=" + (root / "local").string(),
      "QUELMORA_PROGRAMDATA=" + (root / "programdata").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "QUELMORA_SERVICE_SOCKET=" + (root / "no-service.sock").string(),
      "QUELMORA_CONTROLLER_URL=" + url,
      "QT_QPA_PLATFORM=offscreen",
  };
}

// One request line to the backend stand-in's control socket, one answer line back.
std::string Call(const fs::path& control, const std::vector<std::string>& fields) {
  return qmtest::CallControlSocket(control, fields, 60000);
}

}  // namespace

TEST(MainFrameNetns, AJoinedNetworkAndItsOtherMemberShowInTheWindow) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  qmtest::TestController controller;
  std::string err;
  const std::string ctl = lab.AddNamespace("ctl", &err);
  const std::string a = lab.AddNamespace("a", &err);
  const std::string b = lab.AddNamespace("b", &err);
  ASSERT_FALSE(ctl.empty() || a.empty() || b.empty()) << err;
  ASSERT_TRUE(lab.AddBridge("br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(ctl, "eth0", "10.79.0.1/24", "br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(a, "eth0", "10.79.0.2/24", "br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(b, "eth0", "10.79.0.3/24", "br0", &err)) << err;
  qmtest::TestNetwork net;
  net.id = kNet;
  net.name = "办公网";
  net.subnet = "10.147.31.0/24";
  net.index = 1;
  controller.SetNetwork(net);
  bool started = false;
  lab.RunIn(ctl, [&] {
    qmtest::TestController::Options options;
    options.bindAddress = "10.79.0.1";
    options.tokens = {kToken};
    started = controller.Start(options, &err);
  });
  ASSERT_TRUE(started) << err;
  const std::string url = "http://10.79.0.1:" + std::to_string(controller.Port());

  qmtest::TempDir dir("qm-mainwnd-e2e");
  // The other member: a backend stand-in in local engine mode, joined first.
  const fs::path control = dir.path / "b.sock";
  auto peer = lab.Spawn(b, QM_BACKEND_PEER, {control.string(), (dir.path / "b.log").string()},
                        (dir.path / "b.out").string(), EnvFor(dir.path / "b", url));
  ASSERT_TRUE(qmtest::WaitFor(10000, [&] { return fs::exists(control); }));
  ASSERT_EQ(Call(control, {"select"}), "1") << qmtest::ReadText(dir.path / "b.log");
  const std::string addressB = Call(control, {"address"});
  Call(control, {"token", kToken});
  ASSERT_EQ(Call(control, {"join", kNet, "乙机"}), "0") << Call(control, {"last_error"});

  const fs::path picture = fs::path(QM_SHOT_DIR) / "mainwnd-netns.png";
  fs::create_directories(picture.parent_path());
  auto window = lab.Spawn(a, QM_MAINWND_PEER, {kNet, kToken, "甲机", picture.string(), addressB},
                          (dir.path / "a.out").string(), EnvFor(dir.path / "a", url));
  const int rc = window->Wait(90000);
  const std::string out = qmtest::ReadText(dir.path / "a.out");
  ASSERT_EQ(rc, 0) << out;
  // The status word is "authorized" after the join and "online" once a heartbeat came back; both read "已入网".
  EXPECT_TRUE(out.find("network: 办公网|authorized|10.147.31.") != std::string::npos ||
              out.find("network: 办公网|online|10.147.31.") != std::string::npos)
      << out;
  EXPECT_NE(out.find("row:\t乙机\t" + addressB + "\t10.147.31."), std::string::npos) << out;
  EXPECT_NE(out.find("[警告] 本机引擎模式：退出界面即断网，仅建议排障时临时使用"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(picture));
  peer->Stop();
  lab.Teardown();
  controller.Stop();
}
