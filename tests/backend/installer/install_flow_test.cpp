// The whole install as the elevated console runs it: the service package from the test controller over HTTPS,
// the private setup folder, the firewall rules through the engine's nftables layer (an nft stand-in), the real
// script into a temporary tree with systemctl and group-tool stand-ins, the user's token read through PKEXEC_UID,
// and the installed console started as that user.
#include "backend/installer/install_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/installer/installer_constants.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/controller/test_controller.h"

namespace fs = std::filesystem;
using qmtest::TestPackageCase;

namespace {

// The user pkexec names: an account no other test acts for. The install ends the installing user's other consoles
// machine-wide, and the console tests beside this one run theirs as nobody.
constexpr const char* kUserName = "games";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

Account Named(const char* name) {
  Account a;
  if (const passwd* pw = getpwnam(name)) {
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
  }
  return a;
}

class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the install runs as root";
    user = Named(kUserName);
    ASSERT_NE(user.uid, 0u) << "no account " << kUserName;
    root = tmp.path;
    chmod(root.c_str(), 0755);
    tools = root / "tools";
    for (const char* d : {"tools", "tmp", "pd", "opt", "root/dev/net", "home/.config/Quelmora"}) {
      fs::create_directories(root / d);
    }
    ASSERT_EQ(mknod((root / "root/dev/net/tun").c_str(), S_IFCHR | 0600, makedev(10, 200)), 0);
    qmtest::WriteText(root / "home/.config/Quelmora/token.txt", "  tok-\"123\"\n");
    qmtest::WriteText(root / "home/.config/Quelmora/network.txt", "8056c2e21c000001\n");
    for (const char* p : {"home", "home/.config", "home/.config/Quelmora", "home/.config/Quelmora/token.txt",
                          "home/.config/Quelmora/network.txt"}) {
      ASSERT_EQ(chown((root / p).c_str(), user.uid, user.gid), 0);
    }
    qmtest::WriteSystemctl(tools);
    qmtest::WriteGroupTools(tools, 4321);
    qmtest::WriteNft(tools);
    Env("TMPDIR", root / "tmp");
    Env("QUELMORA_PROGRAMDATA", root / "pd");
    Env("QUELMORA_PROGRAMFILES", root / "opt/quelmora");
    Env("QUELMORA_INSTALL_ROOT", root / "root");
    Env("QUELMORA_APPDATA", root / "home/.config");
    Env("PKEXEC_UID", std::to_string(user.uid));
    for (const char* p : {"systemctl", "getent", "groupadd", "usermod", "nft"}) {
      std::string var = std::string("QUELMORA_PROGRAM_") + p;
      for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Env(var.c_str(), tools / p);
    }
    qmtest::TestController::Options o;
    o.https = true;
    std::string error;
    ASSERT_TRUE(controller.Start(o, &error)) << error;
    options.controllerBaseUrl = controller.Url();
    options.http.caFile = controller.CaFile();
    options.http.receiveTimeoutMs = 2000;
  }
  void Env(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }
  void Manifest(const std::string& name, TestPackageCase packageCase) {
    qmtest::TestUpdateManifest m;
    m.latest = "1.2.0";
    m.available = true;
    controller.SetUpdateManifest(m);
    controller.AddUpdatePackage(name, "1.2.0", servicePackage, packageCase);
  }
  fs::path DataDir() { return root / "pd/Quelmora"; }
  bool SetupFolderLeft() { return fs::exists(root / "tmp/QuelmoraSetup"); }

  Account user;
  qmtest::TempDir tmp{"install-flow"};
  fs::path root, tools;
  qmtest::TestController controller;
  installer::InstallOptions options;
  std::string servicePackage = std::string("\x7f" "ELF service package ", 21) + std::string(3000, 's');
};

TEST_F(InstallFlowTest, InstallsFromTheControllersPackage) {
  Manifest("service", TestPackageCase::Good);
  // The console's controller setting names the controller and its certificate authority.
  Env("QUELMORA_CONTROLLER_URL", controller.Url());
  Env("QUELMORA_CONTROLLER_CA", controller.CaFile());
  installer::InstallOptions fromSetting;
  fromSetting.http.receiveTimeoutMs = 2000;
  std::string message;
  ASSERT_TRUE(installer::InstallBackgroundService(message, fromSetting)) << message;
  EXPECT_EQ(message, "COPIED quelmora-service\nCOPIED quelmora\n"
                     "CONFIG_WRITTEN autoJoin=True networkId=8056c2e21c000001\nSERVICE_CREATED\nFIREWALL_OK\n"
                     "SERVICE_STATUS Running\nTRAY_TASK_OK\nSHORTCUT_OK\nCLEANED\nOK\n");
  EXPECT_EQ(qmtest::ReadText(root / "opt/quelmora/quelmora-service"), servicePackage);
  // The console copied is this very executable.
  EXPECT_EQ(fs::file_size(root / "opt/quelmora/quelmora"), fs::file_size("/proc/self/exe"));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(qmtest::ReadText(DataDir() / "config.json"),
            "{\"controller\":\"" + controller.Url() + "\",\"token\":\"tok-\\\"123\\\"\",\"networkId\":"
            "\"8056c2e21c000001\",\"deviceName\":\"" + std::string(host) +
                "\",\"autoJoin\":true,\"enableTun\":true,\"receiveDir\":\"\"}");
  struct stat st {};
  ASSERT_EQ(stat((DataDir() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string unit = qmtest::ReadText(root / "root/etc/systemd/system/quelmora.service");
  EXPECT_NE(unit.find("ExecStart=\"" + (root / "opt/quelmora/quelmora-service").string() + "\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  const fs::path autostart = root / "home/.config/autostart/QuelmoraTray.desktop";
  ASSERT_EQ(stat(autostart.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_NE(qmtest::ReadText(autostart).find("Exec=\"" + (root / "opt/quelmora/quelmora").string() + "\" --minimized\n"),
            std::string::npos);
  EXPECT_NE(qmtest::ReadText(root / "root/usr/share/applications/quelmora.desktop").find("Name=Quelmora"),
            std::string::npos);
  // The engine's port rules went in through nftables; nothing of the setup folder is left.
  const std::string nft = qmtest::ReadText(tools / "nft.input");
  EXPECT_NE(nft.find("udp dport 19972 accept comment \"Quelmora P2P UDP 19972 In\""), std::string::npos) << nft;
  EXPECT_NE(nft.find("udp sport 19972 accept comment \"Quelmora P2P UDP 19972 Out\""), std::string::npos);
  EXPECT_FALSE(SetupFolderLeft());
  EXPECT_EQ(qmtest::ReadText(tools / "usermod.calls"), std::string("-a -G quelmora -- ") + kUserName + "\n");
}

TEST_F(InstallFlowTest, OldPortRulesAreRemoved) {
  qmtest::WriteText(tools / "nft-list", R"({"nftables":[{"metainfo":{}},
    {"rule":{"family":"inet","table":"quelmora","chain":"input","handle":7,"comment":"Quelmora P2P UDP 9993 In"}},
    {"rule":{"family":"inet","table":"quelmora","chain":"output","handle":8,"comment":"Quelmora P2P UDP 19993 Out"}},
    {"rule":{"family":"inet","table":"quelmora","chain":"input","handle":9,"comment":"Quelmora Tunnel In"}}]})");
  EXPECT_TRUE(installer::RemoveFirewallRulesNamed({"Quelmora P2P UDP 9993 In", "Quelmora P2P UDP 19993 Out"}));
  EXPECT_EQ(qmtest::ReadText(tools / "nft.input"),
            "delete rule inet quelmora input handle 7\ndelete rule inet quelmora output handle 8\n");
}

// Failures before the script: each with its own text, and no setup folder kept around.
TEST_F(InstallFlowTest, FailuresBeforeTheScript) {
  struct Case {
    const char* name;
    const char* component;  // null: no manifest at all
    TestPackageCase packageCase;
    std::string message;
  };
  const Case cases[] = {
      {"no manifest", nullptr, TestPackageCase::Good, "ERROR 无法获取升级清单：服务器返回 HTTP 404"},
      {"no component named exactly service", "Service", TestPackageCase::Good, "ERROR 升级清单里没有 service 组件"},
      {"wrong hash", "service", TestPackageCase::WrongHash, "ERROR 下载服务程序失败：安装包校验失败（SHA-256 不匹配）"},
      {"package missing", "service", TestPackageCase::NotFound, "ERROR 下载服务程序失败：服务器返回 HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case runs before any manifest exists.
    if (c.component) Manifest(c.component, c.packageCase);
    std::string message;
    EXPECT_FALSE(installer::InstallBackgroundService(message, options));
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(fs::exists(root / "opt/quelmora"));
  }
}

// A script run that ends with exit 0 but leaves no "OK" to read (here a folder sits where the result file goes, so
// the script cannot write it): the install fails, and the setup folder is removed all the same.
TEST_F(InstallFlowTest, ExitZeroWithoutOkFailsButCleansUp) {
  Manifest("service", TestPackageCase::Good);
  fs::create_directories(DataDir() / "install-result.txt");
  std::string message;
  EXPECT_FALSE(installer::InstallBackgroundService(message, options));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(fs::exists(root / "root/etc/systemd/system/quelmora.service"));  // the script did run through
  EXPECT_FALSE(SetupFolderLeft());
}

// Without the test switch the root copy takes nothing from its caller's environment: stand-ins refused are never
// replaced by this machine's own programs (no script runs), and the folder overrides count for nothing. The call
// runs in a child whose /tmp is a fresh one (the test's tree bound back in place), so the machine's own temporary
// folder gets nothing.
TEST_F(InstallFlowTest, RefusedStandInsRunNothingOfTheMachine) {
  Manifest("service", TestPackageCase::Good);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("QUELMORA_TEST_STANDINS");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    const int tree = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string treePath = "/proc/self/fd/" + std::to_string(tree);
    if (tree < 0 || mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(10);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (mount(treePath.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(11);
    std::string message;
    if (installer::InstallBackgroundService(message, options)) _exit(12);
    if (message != "") _exit(13);
    // The setup folder went to this process's own temporary folder, not the one the environment named.
    if (SetupFolderLeft() || !fs::exists("/tmp/QuelmoraSetup")) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(tools / "systemctl.calls"));
  EXPECT_FALSE(fs::exists(tools / "nft.calls"));
  EXPECT_FALSE(fs::exists(root / "opt/quelmora"));
  EXPECT_FALSE(SetupFolderLeft());
}

TEST_F(InstallFlowTest, UnusableTemporaryFolderIsReported) {
  Manifest("service", TestPackageCase::Good);
  Env("TMPDIR", root / "no-such-folder");
  std::string message;
  EXPECT_FALSE(installer::InstallBackgroundService(message, options));
  EXPECT_EQ(message, "ERROR 无法定位临时目录");
}

TEST_F(InstallFlowTest, NotElevatedIsRefused) {
  Manifest("service", TestPackageCase::Good);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string message;
    bool ok = setresgid(user.gid, user.gid, user.gid) == 0 && setresuid(user.uid, user.uid, user.uid) == 0 && !installer::InstallBackgroundService(message, options);
    message = (ok ? "refused:" : "other:") + message;
    ssize_t n = write(pipeFds[1], message.data(), message.size());
    _exit(n > 0 ? 0 : 1);
  }
  close(pipeFds[1]);
  char buffer[256] = {};
  ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "refused:ERROR 需要管理员权限");
  EXPECT_TRUE(controller.Requests().empty());
}

// The installed service program changed after its check (between the copy and the unit): refused before any
// unit is written, and the setup folder is kept for inspection.
TEST_F(InstallFlowTest, ServiceProgramChangedBeforeTheUnitIsRefused) {
  Manifest("service", TestPackageCase::Good);
  // getent runs between the copy and the unit: this one also changes the installed program.
  qmtest::WriteExecutable(tools / "getent-tamper",
                          "#!/bin/sh\nprintf x >> '" + (root / "opt/quelmora/quelmora-service").string() + "'\nexec '" +
                              (tools / "getent").string() + "' \"$@\"\n");
  Env("QUELMORA_PROGRAM_GETENT", tools / "getent-tamper");
  std::string message;
  EXPECT_FALSE(installer::InstallBackgroundService(message, options));
  EXPECT_EQ(message, "COPIED quelmora-service\nCOPIED quelmora\n"
                     "CONFIG_WRITTEN autoJoin=True networkId=8056c2e21c000001\n"
                     "ERROR 安装包校验失败（SHA-256 不匹配）\n");
  EXPECT_FALSE(fs::exists(root / "root/etc/systemd/system/quelmora.service"));
  EXPECT_EQ(qmtest::ReadText(tools / "systemctl.calls").find("start"), std::string::npos);
  EXPECT_TRUE(SetupFolderLeft());
}

TEST_F(InstallFlowTest, TokenThatIsNotTheUsersOwnIsNotRead) {
  Manifest("service", TestPackageCase::Good);
  const fs::path token = root / "home/.config/Quelmora/token.txt";
  fs::remove(token);
  qmtest::WriteText(root / "secret-of-root", "root-secret\n");
  fs::create_symlink(root / "secret-of-root", token);
  std::string message;
  ASSERT_TRUE(installer::InstallBackgroundService(message, options)) << message;
  EXPECT_NE(message.find("CONFIG_WRITTEN autoJoin=False networkId=8056c2e21c000001\n"), std::string::npos);
  EXPECT_EQ(qmtest::ReadText(DataDir() / "config.json").find("root-secret"), std::string::npos);
}

TEST_F(InstallFlowTest, InstalledConsoleStartsAsTheUser) {
  EXPECT_FALSE(installer::LaunchInstalledClient());  // nothing installed yet
  fs::create_directories(root / "opt/quelmora");
  const fs::path seen = root / "seen";
  qmtest::WriteText(seen, "");
  chmod(seen.c_str(), 0666);
  qmtest::WriteExecutable(root / "opt/quelmora/quelmora", "#!/bin/sh\necho \"$(id -u) $*\" > '" + seen.string() + "'\n");
  ASSERT_TRUE(installer::LaunchInstalledClient());
  ASSERT_TRUE(qmtest::WaitFor(5000, [&] { return !qmtest::ReadText(seen).empty(); }));
  EXPECT_EQ(qmtest::ReadText(seen), std::to_string(user.uid) + " --minimized\n");
  // Without a user to act for, root starts nothing.
  unsetenv("PKEXEC_UID");
  qmtest::WriteText(seen, "");
  EXPECT_FALSE(installer::LaunchInstalledClient());
  usleep(300000);
  EXPECT_EQ(qmtest::ReadText(seen), "");
}

}  // namespace
