// The hand-over's fixed scripts run for real in a temporary machine as root: the swap through a pkexec stand-in
// and the installed console's swap switch (packages replaced, old ones kept, the service stopped and started,
// the report written, the console started again as the user), what the elevated command names and what the
// caller's environment and the user's folders can change of it (nothing), the restart script as the user (done,
// failed, timed out), the checks that keep a hostile version or an unverified package from ever reaching a
// script, and the report read at the next start.
#include "console/update/upgrade_handover.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/installer/elevation.h"
#include "console/update/upgrade_swap.h"
#include "engine/json/json_value.h"
#include "platform/privilege.h"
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
  EXPECT_EQ(ReadText(tree.opt / "quelmora.old"), tree.OldConsole());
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

  // pkexec ran the installed console's swap switch, whose folder for the script is gone again.
  const std::string pkexec = tree.Calls("pkexec");
  EXPECT_EQ(pkexec.rfind((tree.opt / "quelmora").string() + " --upgrade-swap --pid " + std::to_string(pid) +
                             " --version 1.2.0",
                         0),
            0u)
      << pkexec;
  EXPECT_TRUE(WaitFor(3000, [&] { return fs::is_empty(tree.rootTmp); }));

  // The next start finds nothing to warn about.
  std::string line;
  EXPECT_FALSE(upgrade::LastUpgradeWarning(line));
}

TEST_F(UpgradeHandoverTest, SwapWaitsForTheConsoleToEnd) {
  const upgrade::PendingUpgrade p = BothPackages();
  // The console runs until the test lets it end (the pipe's write end closes), however slowly the swap starts.
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t console = fork();
  if (console == 0) {
    close(release[1]);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(release[0]);
  std::thread reaper([console] { waitpid(console, nullptr, 0); });
  ASSERT_TRUE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(console), Quick()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.OldConsole()) << "replaced while the console still ran";
  EXPECT_TRUE(ReadText(tree.Report()).empty());
  close(release[1]);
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
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.OldConsole());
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

// The elevated command, word by word: the program is root's own (it and every folder above it only root may
// change) and none of the caller's programs, folders or temporary files appear in it; the packages are the only
// paths of the user's, and only as data that root reads with the user's rights. The caller's overrides of the
// programs and folders the swap uses take no effect: the root side runs its own.
TEST_F(UpgradeHandoverTest, TheElevatedCommandNamesOnlyRootsOwnProgramAndNoOverrideOfTheCaller) {
  const upgrade::PendingUpgrade p = BothPackages();
  // The caller's environment names programs of its choosing: each leaves a mark when run.
  const fs::path evil = tree.root / "evil";
  fs::create_directories(evil);
  const std::vector<std::string> overridden = {"systemctl", "setpriv", "sh", "getent"};
  for (const std::string& name : overridden) {
    qmtest::WriteExecutable(evil / name, "#!/bin/sh\nid -u >> '" + (tree.marks / ("evil-" + name)).string() + "'\n");
    std::string var = "QUELMORA_PROGRAM_" + name;
    for (char& c : var) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    setenv(var.c_str(), (evil / name).c_str(), 1);
  }
  const pid_t pid = EndedPid();
  const bool started = upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(pid), Quick());
  for (const std::string& name : overridden) {
    std::string var = "QUELMORA_PROGRAM_" + name;
    for (char& c : var) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    unsetenv(var.c_str());
  }
  setenv("QUELMORA_PROGRAM_SYSTEMCTL", (tree.bin / "systemctl").c_str(), 1);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitReport());
  ASSERT_TRUE(tree.WaitStarted());

  std::string line = tree.Calls("pkexec");
  ASSERT_FALSE(line.empty());
  line.pop_back();
  std::vector<std::string> words;
  for (size_t at = 0; at <= line.size();) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(words.size(), 2u);
  EXPECT_TRUE(upgrade::IsRootsOwnProgram(words[0])) << words[0];
  EXPECT_EQ(words[0], (tree.opt / "quelmora").string());
  EXPECT_EQ(words[1], "--upgrade-swap");
  const std::vector<std::string> refusedSwitches = {"--install-dir", "--data-dir", "--systemctl", "--setpriv"};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    for (const std::string& r : refusedSwitches) EXPECT_NE(w, r) << line;
    if (w.empty() || w[0] != '/') continue;
    // An absolute path in the command: only the packages, which root copies as the user and checks.
    EXPECT_TRUE(w == p.desktopPath || w == p.servicePath) << w;
    EXPECT_EQ(w.rfind(tree.tmp.string(), 0), std::string::npos) << w;
    EXPECT_EQ(w.rfind(evil.string(), 0), std::string::npos) << w;
  }
  // Root ran its own programs: the test machine's systemctl, never one of the caller's.
  for (const std::string& name : overridden) EXPECT_FALSE(fs::exists(tree.marks / ("evil-" + name))) << name;
  EXPECT_EQ(tree.Calls("systemctl"), "stop quelmora.service\nis-active quelmora.service\nstart quelmora.service\n");
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.Console("new"));
}

// Whatever the user changes in their own folders while the prompt is open changes nothing that runs as root: a
// package rewritten to other bytes or replaced by a link to an endless device fails its digest on root's copy (nothing is replaced, the failure is recorded,
// the old console starts as the user), and scripts or links left in the user's temporary folders are never run
// or followed.
TEST_F(UpgradeHandoverTest, ChangesInTheUsersFoldersAfterThePromptOpenedChangeNothingAsRoot) {
  const upgrade::PendingUpgrade p = BothPackages();
  const pid_t pid = EndedPid();
  const std::string hostile = "#!/bin/sh\nid -u >> '" + (tree.marks / "hostile").string() + "'\n";
  const fs::path hostileFile = tree.root / "hostile.sh";
  qmtest::WriteExecutable(hostileFile, hostile);
  // One package becomes other bytes, the other an endless device (read only up to a bound, never to the end).
  std::string meanwhile = "cp '" + hostileFile.string() + "' '" + p.servicePath + "'\n";
  meanwhile += "rm -f '" + p.desktopPath + "' && ln -s /dev/zero '" + p.desktopPath + "'\n";
  // What the user's folders held for a swap script, and a link for root's temporary folder.
  fs::create_directories(tree.WorkFolder());
  meanwhile += "cp '" + hostileFile.string() + "' '" +
               (tree.WorkFolder() / ("qm_swap_" + std::to_string(pid) + ".sh")).string() + "'\n";
  meanwhile += "ln -s '" + tree.tmp.string() + "' '" + (tree.rootTmp / "quelmora-swap.link").string() + "'\n";
  tree.WritePkexec(true, meanwhile);
  ASSERT_TRUE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(pid), Quick()));
  ASSERT_TRUE(WaitReport());
  ASSERT_TRUE(tree.WaitStarted());
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.OldConsole());
  EXPECT_EQ(ReadText(tree.opt / "quelmora-service"), "old service program\n");
  EXPECT_FALSE(fs::exists(tree.opt / "quelmora.old"));
  EXPECT_EQ(tree.Calls("systemctl"), "");
  EXPECT_EQ(ReadText(tree.Report()),
            "{\"ok\":false,\"version\":\"1.2.0\",\"reason\":\"安装包校验失败（SHA-256 不匹配）\"}\n");
  EXPECT_EQ(tree.Started(), std::string("old ") + kUserUid + "\n");
  EXPECT_FALSE(fs::exists(tree.marks / "hostile")) << ReadText(tree.marks / "hostile");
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
    std::string reason;
    EXPECT_FALSE(upgrade::StartSwapScript(p, v, static_cast<uint32_t>(EndedPid()), Quick(), &reason)) << v;
    EXPECT_EQ(reason, "新版本号无效，已拒绝升级") << v;
  }
  EXPECT_TRUE(upgrade::IsUpgradeVersion("1.2.0"));
  EXPECT_TRUE(upgrade::IsUpgradeVersion(std::string(32, '9')));
  EXPECT_FALSE(fs::exists(tree.Log("pkexec")));
}

// The swap switch itself, as root, takes nothing but its own values, each checked, before it says it runs: an
// elevated command with a folder, a program or anything else of the caller's ends the prompt's run at once.
TEST_F(UpgradeHandoverTest, TheSwapSwitchRefusesEverythingButItsOwnValues) {
  const upgrade::PendingUpgrade p = BothPackages();
  const std::vector<std::string> base = {"--upgrade-swap", "--pid", std::to_string(EndedPid()), "--version", "1.2.0",
                                         "--console-file", p.desktopPath, "--console-sha256", p.desktopSha256};
  struct Case {
    const char* what;
    std::vector<std::string> change;  // appended, or replacing the version when it starts with "="
  };
  const std::vector<Case> cases = {
      {"install folder", {"--install-dir", tree.tmp.string()}},
      {"data folder", {"--data-dir", tree.tmp.string()}},
      {"systemctl", {"--systemctl", "/bin/true"}},
      {"setpriv", {"--setpriv", "/bin/true"}},
      {"unknown", {"--shell", "/bin/sh"}},
      {"twice", {"--pid", "1"}},
      {"no value", {"--pause"}},
      {"long pause", {"--pause", "30"}},
      {"pause text", {"--pause", "1;id"}},
      {"long wait", {"--wait-looks", "100000"}},
      {"bad version", {"=1;id"}},
      {"relative package", {"--service-file", "updates/s.exe", "--service-sha256", p.serviceSha256}},
      {"package with a line break", {"--service-file", p.servicePath + "\n", "--service-sha256", p.serviceSha256}},
      {"short digest", {"--service-file", p.servicePath, "--service-sha256", "abc"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    if (!c.change.empty() && c.change[0][0] == '=') {
      args[4] = c.change[0].substr(1);
    } else {
      args.insert(args.end(), c.change.begin(), c.change.end());
    }
    EXPECT_FALSE(installer::RelaunchElevatedProgram((tree.opt / "quelmora").string(), args)) << c.what;
  }
  // An install folder that others could change gets no staging or renaming by root either.
  chmod(tree.opt.c_str(), 0775);
  EXPECT_FALSE(installer::RelaunchElevatedProgram((tree.opt / "quelmora").string(), base));
  chmod(tree.opt.c_str(), 0755);
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.OldConsole());
  EXPECT_TRUE(ReadText(tree.Report()).empty());
  EXPECT_EQ(tree.Calls("systemctl"), "");
  EXPECT_TRUE(fs::is_empty(tree.rootTmp));
  // The console program itself dispatches the switch before anything else of its start-up.
  std::vector<std::string> bad = base;
  bad[4] = "1;id";
  EXPECT_FALSE(installer::RelaunchElevatedProgram(QM_CONSOLE_EXE, bad));
  // And run as anyone but root it does nothing at all.
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::vector<char*> argv = {const_cast<char*>("quelmora")};
    for (std::string& a : bad) argv.push_back(a.data());
    bad[4] = "1.2.0";
    _exit(upgrade::RunUpgradeSwap(static_cast<int>(argv.size()), argv.data()));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The elevated console of local engine mode is its user (with only CAP_NET_ADMIN): its hand-over reaches the
// prompt with the installed console's swap switch, run by pkexec on that user's behalf.
TEST_F(UpgradeHandoverTest, TheElevatedLocalEngineConsoleHandsItsUpgradeToThePrompt) {
  const upgrade::PendingUpgrade p = BothPackages();
  qmtest::WriteExecutable(tree.bin / "pkexec",
                          "#!/bin/sh\necho \"$(id -u) $*\" >> '" + (tree.marks / "pkexec").string() + "'\nexit 126\n");
  const pid_t pid = EndedPid();
  pid_t child = fork();
  if (child == 0) {
    setenv("PKEXEC_UID", kUserUid, 1);
    uid_t uid = 0;
    std::string error;
    if (!platform::PkexecUser(uid) || !platform::DropToUserKeepingNetAdmin(uid, error)) _exit(2);
    std::string reason = "unset";
    const bool ok = upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(pid), Quick(), &reason);
    // Refused by the stand-in: false, and no reason of its own, so the run log says the prompt was refused.
    _exit(!ok && reason.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(tree.marks / "pkexec").rfind(std::string(kUserUid) + " " + (tree.opt / "quelmora").string() +
                                                      " --upgrade-swap --pid " + std::to_string(pid),
                                                  0),
            0u)
      << ReadText(tree.marks / "pkexec");
}

// A console that is not root's own cannot be what the prompt runs: the run log says why, nothing is started.
TEST_F(UpgradeHandoverTest, AnInstalledConsoleOthersCouldChangeIsNeverRun) {
  const upgrade::PendingUpgrade p = BothPackages();
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
  };
  const fs::path console = tree.opt / "quelmora";
  const std::vector<Case> cases = {
      {"the user's file", [&] { chown(console.c_str(), 65534, 65534); }, [&] { chown(console.c_str(), 0, 0); }},
      {"writable by its group", [&] { chmod(console.c_str(), 0775); }, [&] { chmod(console.c_str(), 0755); }},
      {"in a folder others may change", [&] { chmod(tree.opt.c_str(), 0777); }, [&] { chmod(tree.opt.c_str(), 0755); }},
      {"in a folder of the user's", [&] { chown(tree.opt.c_str(), 65534, 65534); }, [&] { chown(tree.opt.c_str(), 0, 0); }},
      {"missing", [&] { fs::rename(console, tree.root / "moved"); }, [&] { fs::rename(tree.root / "moved", console); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    std::string reason;
    EXPECT_FALSE(upgrade::StartSwapScript(p, "1.2.0", static_cast<uint32_t>(EndedPid()), Quick(), &reason)) << c.what;
    EXPECT_EQ(reason, "已安装的程序 " + console.string() + " 不存在或不归 root 所有，无法以管理员方式替换，请重新安装后台服务")
        << c.what;
    c.mend();
  }
  EXPECT_FALSE(fs::exists(tree.Log("pkexec")));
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
  EXPECT_EQ(ReadText(tree.opt / "quelmora"), tree.OldConsole());
  EXPECT_TRUE(fs::is_empty(tree.rootTmp));
}

TEST_F(UpgradeHandoverTest, WorkFolderPlantedByOthersIsNotUsed) {
  fs::create_directories(tree.root / "elsewhere");
  fs::create_symlink(tree.root / "elsewhere", tree.WorkFolder());
  EXPECT_EQ(upgrade::UpgradeWorkFolder(), "");
  EXPECT_EQ(upgrade::UpgradeDonePath(7), "");
  EXPECT_FALSE(upgrade::StartRestartScript(tree.WorkFolder().string() + "/qm_upgrade_7.done", 7, Quick()));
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
