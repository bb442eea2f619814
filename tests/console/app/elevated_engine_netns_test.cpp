// The real console as an elevated copy for the local engine (root with PKEXEC_UID naming the user, as pkexec
// leaves it), in a network namespace: it runs as the user with only CAP_NET_ADMIN, and its engine still rejoins
// the remembered network, opens the adapter, gives it the overlay address through ip and its desktop server's
// firewall rule through nft, so that it reaches a member in another namespace across the overlay.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/control_socket.h"
#include "tests/support/common/proc_status.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"
#include "tests/support/netns/netns_lab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNet = "5a1c00e2b4d6f802";
constexpr const char* kToken = "elevated-token";

std::vector<std::string> EnvFor(const fs::path& root, const std::string& url) {
  for (const char* sub : {"appdata", "local", "programdata", "state", "run", "home"}) fs::create_directories(root / sub);
  chmod((root / "run").c_str(), 0700);
  return {
      "QUELMORA_APPDATA=" + (root / "appdata").string(),
      "QUELMORA_LOCALAPPDATA=" + (root / "local").string(),
      "QUELMORA_PROGRAMDATA=" + (root / "programdata").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "HOME=" + (root / "home").string(),
      "QUELMORA_SERVICE_SOCKET=" + (root / "no-service.sock").string(),
      "QUELMORA_CONTROLLER_URL=" + url,
      "QT_QPA_PLATFORM=offscreen",
  };
}

void ChownTree(const fs::path& root, const passwd* user) {
  lchown(root.c_str(), user->pw_uid, user->pw_gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) lchown(e.path().c_str(), user->pw_uid, user->pw_gid);
}

}  // namespace

TEST(ElevatedEngineNetns, TheUsersCopyStillRunsTheAdapterAndTheFirewall) {
  QM_SKIP_UNLESS_NETNS();
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  qmtest::NetnsLab lab;
  qmtest::TestController controller;
  std::string err;
  const std::string ctl = lab.AddNamespace("ctl", &err);
  const std::string a = lab.AddNamespace("a", &err);
  const std::string b = lab.AddNamespace("b", &err);
  ASSERT_FALSE(ctl.empty() || a.empty() || b.empty()) << err;
  ASSERT_TRUE(lab.AddBridge("br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(ctl, "eth0", "10.78.0.1/24", "br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(a, "eth0", "10.78.0.2/24", "br0", &err)) << err;
  ASSERT_TRUE(lab.ConnectToBridge(b, "eth0", "10.78.0.3/24", "br0", &err)) << err;
  qmtest::TestNetwork net;
  net.id = kNet;
  net.name = "elevated";
  net.subnet = "10.147.32.0/24";
  net.index = 1;
  controller.SetNetwork(net);
  bool started = false;
  lab.RunIn(ctl, [&] {
    qmtest::TestController::Options options;
    options.bindAddress = "10.78.0.1";
    options.tokens = {kToken};
    started = controller.Start(options, &err);
  });
  ASSERT_TRUE(started) << err;
  const std::string url = "http://10.78.0.1:" + std::to_string(controller.Port());

  qmtest::TempDir dir("qm-elevated-e2e");
  chmod(dir.path.c_str(), 0755);  // the user passes through to its folders
  // The other member: a backend stand-in as root in local engine mode, joined first.
  const fs::path control = dir.path / "b.sock";
  auto peer = lab.Spawn(b, QM_BACKEND_PEER, {control.string(), (dir.path / "b.log").string()},
                        (dir.path / "b.out").string(), EnvFor(dir.path / "b", url));
  ASSERT_TRUE(qmtest::WaitFor(10000, [&] { return fs::exists(control); }));
  ASSERT_EQ(qmtest::CallControlSocket(control, {"select"}, 60000), "1") << qmtest::ReadText(dir.path / "b.log");
  qmtest::CallControlSocket(control, {"token", kToken}, 60000);
  ASSERT_EQ(qmtest::CallControlSocket(control, {"join", kNet, "b"}, 60000), "0");

  // The user's folders with the remembered token and network, and the machine folder as an install leaves it.
  const fs::path root = dir.path / "a";
  std::vector<std::string> env = EnvFor(root, url);
  fs::create_directories(root / "appdata" / "Quelmora");
  qmtest::WriteText(root / "appdata" / "Quelmora" / "token.txt", kToken);
  qmtest::WriteText(root / "appdata" / "Quelmora" / "network.txt", kNet);
  // The one-time join question was answered before: no box waits for an answer on the offscreen screen.
  qmtest::WriteText(root / "appdata" / "Quelmora" / "join_hint.flag", "");
  for (const char* sub : {"appdata", "local", "state", "run", "home"}) ChownTree(root / sub, nobody);
  fs::create_directories(root / "programdata" / "Quelmora" / "logs");
  const fs::path trayLog = root / "programdata" / "Quelmora" / "logs" / "tray.log";
  qmtest::WriteText(trayLog, "");
  chown(trayLog.c_str(), 0, nobody->pw_gid);
  chmod(trayLog.c_str(), 0660);
  env.push_back("PKEXEC_UID=" + std::to_string(nobody->pw_uid));
  auto console = lab.Spawn(a, QM_CONSOLE_EXE, {"--portable", "--elevated", "--minimized"},
                           (dir.path / "a.out").string(), env);
  ASSERT_TRUE(console);

  // ip, run with the capability handed to it alone, gave the adapter its overlay address.
  std::string address;
  const bool addressed = qmtest::WaitFor(60000, [&] {
    const qmtest::CommandResult shown = lab.Ip(a, {"-4", "-o", "addr", "show", "dev", "Quelmora"});
    const size_t at = shown.output.find("inet 10.147.32.");
    if (!shown.ok() || at == std::string::npos) return false;
    address = shown.output.substr(at + 5, shown.output.find('/', at) - at - 5);
    return true;
  });
  ASSERT_TRUE(addressed) << qmtest::ReadText(dir.path / "a.out") << qmtest::ReadText(trayLog);
  const std::string uid = std::to_string(nobody->pw_uid);
  EXPECT_EQ(qmtest::ProcStatusField(console->pid(), "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(qmtest::ProcStatusField(console->pid(), "CapEff"), "0000000000001000");
  EXPECT_EQ(qmtest::ProcStatusField(console->pid(), "CapInh"), "0000000000000000");
  EXPECT_EQ(qmtest::ProcStatusField(console->pid(), "CapAmb"), "0000000000000000");

  // nft, the same way, put the desktop server's rule into the namespace's table.
  EXPECT_TRUE(qmtest::WaitFor(20000, [&] {
    const qmtest::CommandResult rules = lab.Exec(a, "nft", {"list", "table", "inet", "quelmora"});
    return rules.ok() && rules.output.find("QuelmoraDesk") != std::string::npos;
  }));

  // And the overlay carries the user's copy's traffic: from a's adapter, through both engines, to b's and back.
  std::string addressB;
  ASSERT_TRUE(qmtest::WaitFor(30000, [&] {
    const qmtest::CommandResult shown = lab.Ip(b, {"-4", "-o", "addr", "show", "dev", "Quelmora"});
    const size_t at = shown.output.find("inet 10.147.32.");
    if (!shown.ok() || at == std::string::npos) return false;
    addressB = shown.output.substr(at + 5, shown.output.find('/', at) - at - 5);
    return true;
  }));
  const bool reached = qmtest::WaitFor(90000, [&] {
    return lab.Exec(a, "ping", {"-c", "1", "-W", "1", addressB}).ok();
  });
  EXPECT_TRUE(reached) << address << " -> " << addressB << "\n" << qmtest::ReadText(dir.path / "a.out");

  console->Stop();
  peer->Stop();
  lab.Teardown();
  controller.Stop();
}
