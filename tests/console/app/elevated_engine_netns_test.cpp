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
#include "tests/support/common/wait_for.h"
#include "tests/support/netns/controller_lab.h"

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
  qmtest::ControllerLab net;
  qmtest::TestNetwork network;
  network.id = kNet;
  network.name = "elevated";
  network.subnet = "10.147.32.0/24";
  network.index = 1;
  std::string err;
  ASSERT_TRUE(net.Start("10.78.0", {network}, kToken, "qm-elevated-e2e", &err)) << err;
  qmtest::NetnsLab& lab = net.lab;
  const std::string& a = net.a;
  const std::string& b = net.b;
  const std::string& url = net.url;
  chmod(net.dir.c_str(), 0755);  // the user passes through to its folders
  // The other member: a backend stand-in as root in local engine mode, joined first.
  const fs::path control = net.dir / "b.sock";
  auto peer = lab.Spawn(b, QM_BACKEND_PEER, {control.string(), (net.dir / "b.log").string()},
                        (net.dir / "b.out").string(), EnvFor(net.dir / "b", url));
  ASSERT_TRUE(qmtest::WaitFor(10000, [&] { return fs::exists(control); }));
  ASSERT_EQ(qmtest::CallControlSocket(control, {"select"}, 60000), "1") << qmtest::ReadText(net.dir / "b.log");
  qmtest::CallControlSocket(control, {"token", kToken}, 60000);
  ASSERT_EQ(qmtest::CallControlSocket(control, {"join", kNet, "b"}, 60000), "0");

  // The user's folders with the remembered token and network, and the machine folder as an install leaves it.
  const fs::path root = net.dir / "a";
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
                           (net.dir / "a.out").string(), env);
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
  ASSERT_TRUE(addressed) << qmtest::ReadText(net.dir / "a.out") << qmtest::ReadText(trayLog);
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
  EXPECT_TRUE(reached) << address << " -> " << addressB << "\n" << qmtest::ReadText(net.dir / "a.out");

  console->Stop();
  peer->Stop();
  net.Stop();
}
