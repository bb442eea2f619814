// The hand-over's fixed scripts run for real in a temporary machine as root: the swap through a pkexec stand-in
// (packages replaced, old ones kept, the service stopped and started, the report written, the console started
// again as the user), the restart script as the user (done, failed, timed out), the checks that keep a hostile
// version or an unverified package from ever reaching a script, and the report read at the next start.
#include "console/update/upgrade_handover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json_value.h"
#include "tests/console/upgrade/upgrade_tree.h"

namespace {

using namespace upgradetest;
using qmtest::ReadText;
using qmtest::WaitFor;
using qmtest::WriteText;

upgrade::UpgradeTimings Quick() {
  upgrade::UpgradeTimings t;
  t.pause = "0.05";
  t.consoleExitLooks = 60;
  t.serviceStopLooks = 5;
  t.doneLooks = 10;
  return t;
}

class UpgradeHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the swap runs as root";
  }

  // Both packages of 1.2.0, downloaded and verified.
  upgrade::PendingUpgrade BothPackages() {
    upgrade::PendingUpgrade p;
    p.desktopPath = tree.Package("1.2.0", "desktop.exe", tree.Console("new"), p.desktopSha256);
    p.servicePath = tree.Package("1.2.0", "service.exe", "new service program\n", p.serviceSha256);
    return p;
  }

  bool WaitReport() {
    return WaitFor(8000, [&] { return !ReadText(tree.Report()).empty(); });
  }

  UpgradeTree tree;
};

TEST_F(UpgradeHandoverTest, SwapReplacesBothProgramsRestartsTheServiceAndStartsTheConsoleAsTheUser) {
  const upgrade::PendingUpgrade p = BothPackages();
  const pid_t pid = EndedPid();
  ASSERT_TRUE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(pid), Quick()));
  ASSERT_TRUE(WaitReport());
  ASSERT_TRUE(tree.WaitStarted());

  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("new"));
  EXPECT_EQ(ReadText(tree.opt / "quelmora.old"), tree.Console("old"));
  EXPECT_EQ(ReadText(tree.opt / "quelmora-service"), "new service program\n");
  EXPECT_EQ(ReadText(tree.opt / "quelmora-service.old"), "old service program\n");
  struct stat st {};
  ASSERT_EQ(stat((tree.opt / "quelmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // Nothing staged is left in the install folder.
  for (const auto& e : fs::directory_iterator(tree.opt)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

  EXPECT_EQ(tree.Started(), std::string("new ") + kUserUid + "\n");
  EXPECT_EQ(tree.Calls("systemctl"), "stop quelmora.service\nis-active quelmora.service\nstart quelmora.service\n");
  EXPECT_EQ(ReadText(tree.Report()), "{\"ok\":true,\"version\":\"1.2.0\",\"reason\":\"\"}\n");
  EXPECT_NE(ReadText(tree.UpdatesLog()).find("upgrade to v1.2.0: ok"), std::string::npos);

  // pkexec ran the shell with the script from the private folder, which removed itself.
  const std::string pkexec = tree.Calls("pkexec");
  const std::string script = (tree.WorkFolder() / ("qm_swap_" + std::to_string(pid) + ".sh")).string();
  EXPECT_NE(pkexec.find(script + " --pid " + std::to_string(pid) + " --version 1.2.0"), std::string::npos) << pkexec;
  EXPECT_TRUE(WaitFor(3000, [&] { return !fs::exists(script); }));
  ASSERT_EQ(lstat(tree.WorkFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next start finds nothing to warn about.
  std::string line;
  EXPECT_FALSE(upgrade::LastUpgradeWarning(line));
}

TEST_F(UpgradeHandoverTest, SwapWaitsForTheConsoleToEnd) {
  const upgrade::PendingUpgrade p = BothPackages();
  pid_t console = fork();
  if (console == 0) {
    usleep(900 * 1000);
    _exit(0);
  }
  std::thread reaper([console] { waitpid(console, nullptr, 0); });
  ASSERT_TRUE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(console), Quick()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("old")) << "replaced while the console still ran";
  EXPECT_TRUE(ReadText(tree.Report()).empty());
  reaper.join();
  ASSERT_TRUE(WaitReport());
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("new"));
}

TEST_F(UpgradeHandoverTest, OnlyTheServicePackage) {
  upgrade::PendingUpgrade p;
  p.servicePath = tree.Package("1.2.0", "service.exe", "new service program\n", p.serviceSha256);
  EXPECT_EQ(upgrade::BuildUpgradeComponentsJson(p),
            "[{\"name\":\"service\",\"path\":\"" + p.servicePath + "\",\"sha256\":\"" + p.serviceSha256 + "\"}]");
  ASSERT_TRUE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(EndedPid()), Quick()));
  ASSERT_TRUE(WaitReport());
  ASSERT_TRUE(tree.WaitStarted());
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("old"));
  EXPECT_FALSE(fs::exists(tree.opt / "quelmora.old"));
  EXPECT_EQ(ReadText(tree.opt / "quelmora-service"), "new service program\n");
  EXPECT_EQ(tree.Started(), std::string("old ") + kUserUid + "\n");
}

TEST_F(UpgradeHandoverTest, ComponentsListBothInOrderWithQuotesEscaped) {
  upgrade::PendingUpgrade p;
  p.desktopPath = "/a/b\"c\\d";
  p.desktopSha256 = "aa";
  p.servicePath = "/s";
  p.serviceSha256 = "bb";
  EXPECT_EQ(upgrade::BuildUpgradeComponentsJson(p),
            R"([{"name":"desktop","path":"/a/b\"c\\d","sha256":"aa"},{"name":"service","path":"/s","sha256":"bb"}])");
  EXPECT_EQ(upgrade::BuildUpgradeComponentsJson(upgrade::PendingUpgrade{}), "[]");
}

// A package changed after it was checked is caught by the script on the copy that would be installed: nothing
// is replaced, the failure is recorded and the old console starts again.
TEST_F(UpgradeHandoverTest, SwapRefusesAPackageWhoseCopyFailsItsDigest) {
  const upgrade::PendingUpgrade p = BothPackages();
  const std::string wrong(64, 'a');
  const std::vector<std::string> args = {
      "--pid", std::to_string(EndedPid()), "--version", "1.2.0", "--install-dir", tree.opt.string(), "--data-dir",
      (tree.data / "Quelmora").string(), "--systemctl", (tree.bin / "systemctl").string(), "--setpriv",
      "/usr/bin/setpriv", "--pause", "0.05", "--console-file", p.desktopPath, "--console-sha256", p.desktopSha256,
      "--service-file", p.servicePath, "--service-sha256", wrong};
  ASSERT_TRUE(upgrade::RunCmdScript(upgrade::SwapScriptText(), "qm_swap_1.sh", args, true));
  ASSERT_TRUE(WaitReport());
  ASSERT_TRUE(tree.WaitStarted());
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("old"));
  EXPECT_EQ(ReadText(tree.opt / "quelmora-service"), "old service program\n");
  EXPECT_FALSE(fs::exists(tree.opt / "quelmora.old"));
  EXPECT_EQ(tree.Calls("systemctl"), "");
  EXPECT_EQ(ReadText(tree.Report()),
            "{\"ok\":false,\"version\":\"1.2.0\",\"reason\":\"安装包校验失败（SHA-256 不匹配）\"}\n");
  EXPECT_EQ(tree.Started(), std::string("old ") + kUserUid + "\n");
  for (const auto& e : fs::directory_iterator(tree.opt)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

  std::string line;
  ASSERT_TRUE(upgrade::LastUpgradeWarning(line));
  EXPECT_EQ(line, "[警告] 上次升级到 v1.2.0 未完成：安装包校验失败（SHA-256 不匹配）（详见 " +
                      (tree.data / "Quelmora" / "logs" / "updates.log").string() + "）");
}

TEST_F(UpgradeHandoverTest, HostileVersionTextsNeverReachAScript) {
  const upgrade::PendingUpgrade p = BothPackages();
  for (const std::string& v : std::vector<std::string>{"1.2.0;touch /tmp/x", "$(id)", "1.2.0\n", "1.2.0 --pid 1", "", "1..2", ".1", "1.",
                              "1.2.0-beta", "../1", std::string(33, '1')}) {
    EXPECT_FALSE(upgrade::IsUpgradeVersion(v)) << v;
    EXPECT_FALSE(upgrade::StartSwapScript(p, v, static_cast<uint32_t>(EndedPid()), Quick())) << v;
  }
  EXPECT_TRUE(upgrade::IsUpgradeVersion("1.2.0"));
  EXPECT_TRUE(upgrade::IsUpgradeVersion(std::string(32, '9')));
  EXPECT_FALSE(fs::exists(tree.Log("pkexec")));

  // The script itself refuses one too, before it says it runs: pkexec's run ends, the hand-over fails.
  const std::vector<std::string> args = {"--pid", "1", "--version", "1;id", "--console-file", p.desktopPath,
                                         "--console-sha256", p.desktopSha256};
  EXPECT_FALSE(upgrade::RunCmdScript(upgrade::SwapScriptText(), "qm_swap_2.sh", args, true));
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("old"));
  EXPECT_TRUE(ReadText(tree.Report()).empty());
  // A script that never ran is not left behind.
  EXPECT_FALSE(fs::exists(tree.WorkFolder() / "qm_swap_2.sh"));
}

TEST_F(UpgradeHandoverTest, UnverifiedPackagesNeverReachAScript) {
  const upgrade::PendingUpgrade good = BothPackages();
  const std::string outside = (tree.root / "desktop.exe").string();
  WriteText(outside, tree.Console("new"));
  const fs::path link = fs::path(good.desktopPath).parent_path() / "link.exe";
  fs::create_symlink(outside, link);
  struct Case {
    const char* what;
    std::string path, sha256;
    const char* reason;
  };
  const char* kSum = "安装包校验失败（SHA-256 不匹配），已拒绝升级";
  const char* kPlace = "安装包不在升级目录中，已拒绝升级";
  std::string upper = good.desktopSha256;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::vector<Case> cases = {
      {"digest of other bytes", good.desktopPath, good.serviceSha256, kSum},
      {"63 hex digits", good.desktopPath, good.desktopSha256.substr(1), kSum},
      {"not hex", good.desktopPath, std::string(64, 'g'), kSum},
      {"no digest", good.desktopPath, "", kSum},
      {"outside the updates folder", outside, good.desktopSha256, kPlace},
      {"a step back out", (tree.local / "Quelmora/updates/../../desktop.exe").string(), good.desktopSha256, kPlace},
      {"relative", "local/Quelmora/updates/1.2.0/desktop.exe", good.desktopSha256, kPlace},
      {"a line break", good.desktopPath + "\n", good.desktopSha256, kPlace},
      {"a link", link.string(), good.desktopSha256, kSum},
      {"missing", good.desktopPath + ".gone", good.desktopSha256, kSum},
  };
  for (const Case& c : cases) {
    upgrade::PendingUpgrade p = good;
    p.desktopPath = c.path;
    p.desktopSha256 = c.sha256;
    std::string reason;
    EXPECT_FALSE(upgrade::VerifyPendingUpgrade(p, reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_FALSE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(EndedPid()), Quick())) << c.what;
  }
  std::string reason;
  EXPECT_FALSE(upgrade::VerifyPendingUpgrade(upgrade::PendingUpgrade{}, reason));
  EXPECT_EQ(reason, "没有可安装的新版本文件");
  upgrade::PendingUpgrade upperCase = good;
  upperCase.desktopSha256 = upper;
  EXPECT_TRUE(upgrade::VerifyPendingUpgrade(upperCase, reason)) << reason;
  EXPECT_FALSE(fs::exists(tree.Log("pkexec")));
}

TEST_F(UpgradeHandoverTest, RefusedPromptRunsNothing) {
  tree.WritePkexec(false);
  const pid_t pid = EndedPid();
  EXPECT_FALSE(upgrade::StartSwapScript(BothPackages(), "1.2.0", static_cast<uint32_t>(pid), Quick()));
  EXPECT_NE(tree.Calls("pkexec"), "");
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("old"));
  EXPECT_FALSE(fs::exists(tree.WorkFolder() / ("qm_swap_" + std::to_string(pid) + ".sh")));
}

TEST_F(UpgradeHandoverTest, WorkFolderPlantedByOthersIsNotUsed) {
  fs::create_directories(tree.root / "elsewhere");
  fs::create_symlink(tree.root / "elsewhere", tree.WorkFolder());
  EXPECT_EQ(upgrade::UpgradeWorkFolder(), "");
  EXPECT_EQ(upgrade::UpgradeDonePath(7), "");
  EXPECT_FALSE(upgrade::StartSwapScript(BothPackages(), "1.2.0", static_cast<uint32_t>(EndedPid()), Quick()));
  fs::remove(tree.WorkFolder());
  fs::create_directories(tree.WorkFolder());
  chown(tree.WorkFolder().c_str(), 65534, 65534);
  EXPECT_EQ(upgrade::UpgradeWorkFolder(), "");
  chown(tree.WorkFolder().c_str(), 0, 0);
  chmod(tree.WorkFolder().c_str(), 0777);
  EXPECT_EQ(upgrade::UpgradeWorkFolder(), tree.WorkFolder().string() + "/");
  EXPECT_EQ(upgrade::UpgradeDonePath(7), tree.WorkFolder().string() + "/qm_upgrade_7.done");
  struct stat st {};
  ASSERT_EQ(stat(tree.WorkFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The restart script: a done file starts the console; one saying FAIL (any case) also tells the user; none
// within the limit starts the console and says the upgrade timed out.
TEST_F(UpgradeHandoverTest, RestartScriptOutcomes) {
  const std::string detail = "详情见 " + (tree.data / "Quelmora" / "logs" / "updates.log").string();
  struct Case {
    const char* what;
    const char* done;  // null: never written
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"done", "OK\n", ""},
      {"failed", "replace Failed: busy\n", "-a Quelmora Quelmora 自动升级未完成：后台服务换包失败，程序仍是原版本。" + detail + "\n"},
      {"timed out", nullptr,
       "-a Quelmora Quelmora 自动升级超时：后台服务 2 分钟内没有完成替换，程序已按原版本启动。" + detail + "\n"},
  };
  uint32_t pid = 100;
  for (const Case& c : cases) {
    fs::remove(tree.marks / "console");
    fs::remove(tree.Log("notify-send"));
    ++pid;
    const std::string done = upgrade::UpgradeDonePath(pid);
    ASSERT_FALSE(done.empty());
    ASSERT_TRUE(upgrade::StartRestartScript(done, pid, Quick())) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(tree.Started().empty()) << c.what << ": started before the service finished";
    if (c.done) WriteText(done, c.done);
    ASSERT_TRUE(tree.WaitStarted()) << c.what;
    EXPECT_EQ(tree.Started(), "old 0\n") << c.what;
    const std::string script = (tree.WorkFolder() / ("qm_restart_" + std::to_string(pid) + ".sh")).string();
    EXPECT_TRUE(WaitFor(3000, [&] { return !fs::exists(script); })) << c.what;
    EXPECT_EQ(tree.Calls("notify-send"), c.notice) << c.what;
  }
}

TEST_F(UpgradeHandoverTest, LastUpgradeReportTable) {
  const std::string detail = "（详见 " + (tree.data / "Quelmora" / "logs" / "updates.log").string() + "）";
  struct Case {
    const char* what;
    const char* content;  // null: no file
    std::string line;     // empty: nothing to show
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, ""},
      {"empty", "", ""},
      {"not JSON", "{\"ok\":false", ""},
      {"ok true", R"({"ok":true,"version":"1.2.0","reason":"x"})", ""},
      {"ok absent", R"({"version":"1.2.0","reason":"x"})", ""},
      {"ok not a boolean", R"({"ok":"false","version":"1.2.0"})", ""},
      {"ok 0", R"({"ok":0,"version":"1.2.0"})", ""},
      {"failed with reason", R"({"ok":false,"version":"1.2.0","reason":"磁盘已满"})",
       "[警告] 上次升级到 v1.2.0 未完成：磁盘已满" + detail},
      {"failed without reason", R"({"ok":false,"version":"1.2.0"})",
       "[警告] 上次升级到 v1.2.0 未完成：后台服务换包失败" + detail},
      {"failed without version", R"({"ok":false,"reason":""})", "[警告] 上次升级到 v 未完成：后台服务换包失败" + detail},
      {"version not a string", R"({"ok":false,"version":12})", "[警告] 上次升级到 v 未完成：后台服务换包失败" + detail},
  };
  fs::create_directories(tree.Report().parent_path());
  for (const Case& c : cases) {
    fs::remove(tree.Report());
    if (c.content) WriteText(tree.Report(), c.content);
    std::string line;
    EXPECT_EQ(upgrade::LastUpgradeWarning(line), !c.line.empty()) << c.what;
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line) << c.what;
    }
  }
  // Only the first 2047 bytes count: a longer report no longer parses.
  WriteText(tree.Report(), std::string(R"({"ok":false,"version":"1.2.0","reason":")") + std::string(2100, 'x') + "\"}");
  std::string line;
  EXPECT_FALSE(upgrade::LastUpgradeWarning(line));
}

TEST(UpgradePaths, InsideTable) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/u/updates/1.2/desktop.exe", "/u/updates", true},  {"/u/updates/1.2/desktop.exe", "/u/updates/", true},
      {"/u/updates", "/u/updates", false},                 {"/u/updates/", "/u/updates", false},
      {"/u/updatesx/a", "/u/updates", false},              {"/u/updates/../etc/a", "/u/updates", false},
      {"/u/updates/./a", "/u/updates", false},             {"/u/updates//a", "/u/updates", false},
      {"u/updates/a", "u/updates", false},                 {"/u/updates/a\rb", "/u/updates", false},
      {"/u/updates/a/..", "/u/updates", false},
  };
  for (const Case& c : cases) EXPECT_EQ(upgrade::IsPathInside(c.path, c.folder), c.inside) << c.path;
}

}  // namespace
