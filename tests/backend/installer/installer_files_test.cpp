// The installer's file helpers, resources, rendered files and hidden runs: small reads and their limits, tree
// removal that never follows links, the private setup folder, resource extraction, the escaping of the unit, the
// desktop entries and config.json, and the end of a run that overruns its limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/installer/hidden_process.h"
#include "backend/installer/install_service.h"
#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_files.h"
#include "backend/installer/installer_resources.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so the names handed to P resolve inside a
// TempDir object that no other test shares.
class InstallerFilesTest : public ::testing::Test {
 protected:
  fs::path P(const std::string& name) { return dir.path / name; }
  qmtest::TempDir dir{"installer-files"};
};

TEST_F(InstallerFilesTest, SmallTextFileReads) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The limit is inclusive: 1048576 bytes come back whole, while 1048577 give an empty string
  // rather than the first 1 MiB. Only the full three-byte mark EF BB BF is dropped, so the
  // two-byte prefix counts as content.
  const Case cases[] = {
      {"empty", "", ""},
      {"only a byte-order mark", "\xEF\xBB\xBF", ""},
      {"mark and text", "\xEF\xBB\xBFOK\n", "OK\n"},
      {"two bytes of a mark stay", "\xEF\xBB", "\xEF\xBB"},
      {"plain", "SERVICE_STATUS Running\nOK\n", "SERVICE_STATUS Running\nOK\n"},
      {"1 MiB", std::string(1048576, 'a'), std::string(1048576, 'a')},
      {"1 MiB and one byte", std::string(1048577, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, which works because WriteText truncates: a short case never
    // sees the tail of a longer one before it.
    qmtest::WriteText(P("f"), c.content);
    EXPECT_EQ(installer::ReadSmallTextFile(P("f").string()), c.expected);
  }
  // A missing file reads the same as an empty one, so the returned string alone cannot tell a
  // caller which of the two it met.
  EXPECT_EQ(installer::ReadSmallTextFile(P("missing").string()), "");
  // A link planted in place of the result file is not followed; a FIFO does not block the read.
  qmtest::WriteText(P("secret"), "secret\n");
  fs::create_symlink(P("secret"), P("link"));
  EXPECT_EQ(installer::ReadSmallTextFile(P("link").string()), "");
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test here instead of failing it.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_EQ(installer::ReadSmallTextFile(P("fifo").string()), "");
}

TEST_F(InstallerFilesTest, DeleteTreeNeverFollowsLinks) {
  fs::create_directories(P("outside/keep"));
  qmtest::WriteText(P("outside/keep/file"), "x");
  fs::create_directories(P("tree/a/b/c"));
  qmtest::WriteText(P("tree/a/b/c/deep"), "x");
  qmtest::WriteText(P("tree/top"), "x");
  // Both kinds of link sit inside the tree: descending through the folder link, or deleting
  // through the file link, would cost outside/keep/file, which is checked after the removal.
  fs::create_symlink(P("outside"), P("tree/a/link-to-folder"));
  fs::create_symlink(P("outside/keep/file"), P("tree/link-to-file"));
  installer::DeleteTree(P("tree").string());
  // symlink_status looks at the name itself, so a link left behind would still count as existing
  // even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
  EXPECT_TRUE(fs::exists(P("outside/keep/file")));
  // A link in the folder's own place goes, its target stays.
  fs::create_symlink(P("outside"), P("tree"));
  installer::DeleteTree(P("tree").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
  EXPECT_TRUE(fs::exists(P("outside/keep/file")));
}

TEST_F(InstallerFilesTest, SetupFolderIsPrivateAndFresh) {
  // The folder is expected to appear under TMPDIR, so the variable has to point into the test's
  // folder before the first call; the 1 replaces a value that is already set.
  setenv("TMPDIR", dir.path.c_str(), 1);
  fs::create_directories(P("elsewhere"));
  fs::create_symlink(P("elsewhere"), P("QuelmoraSetup"));  // planted by someone else
  const std::string setup = installer::MakeSetupFolder();
  ASSERT_FALSE(setup.empty());
  EXPECT_EQ(fs::path(setup).parent_path(), P("QuelmoraSetup"));
  EXPECT_TRUE(fs::is_empty(P("elsewhere")));
  for (const fs::path& p : {P("QuelmoraSetup"), fs::path(setup)}) {
    // lstat describes the path itself. With stat, a link to some private folder would pass for a
    // real one.
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    // The mask 07777 covers the setuid, setgid and sticky bits as well, so the mode must be
    // exactly 0700, not merely closed to group and others.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_EQ(st.st_uid, geteuid()) << p;
  }
  // A second install starts from an empty folder again.
  qmtest::WriteText(fs::path(setup) / "left-over", "x");
  const std::string again = installer::MakeSetupFolder();
  ASSERT_FALSE(again.empty());
  // The second call removes the folder the first one returned, with left-over in it, so a path
  // from an earlier call must not be used after a later one.
  EXPECT_FALSE(fs::exists(setup));
  unsetenv("TMPDIR");
}

TEST_F(InstallerFilesTest, CopiesAndNewFilesNeverGoThroughLinks) {
  qmtest::WriteText(P("target"), "keep");
  fs::create_symlink(P("target"), P("planted"));
  // The link is the destination in the first two calls and the source in the third. All three must
  // refuse, and "keep" in the target shows that nothing was written through it.
  EXPECT_FALSE(installer::WriteNewFile(P("planted").string(), "new", 0600));
  EXPECT_FALSE(installer::CopyFileNoFollow("/bin/sh", P("planted").string(), 0755));
  EXPECT_FALSE(installer::CopyFileNoFollow(P("planted").string(), P("copy").string(), 0755));
  EXPECT_EQ(qmtest::ReadText(P("target")), "keep");
  ASSERT_TRUE(installer::WriteNewFile(P("secret").string(), "token", 0600));
  struct stat st {};
  ASSERT_EQ(stat(P("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The copy takes its mode from the argument, not from its 0600 source.
  ASSERT_TRUE(installer::CopyFileNoFollow(P("secret").string(), P("copy").string(), 0755));
  EXPECT_EQ(qmtest::ReadText(P("copy")), "token");
}

TEST_F(InstallerFilesTest, UserFilesOnlyWhenTheUserOwnsThem) {
  qmtest::WriteText(P("token.txt"), "t");
  std::string content;
  EXPECT_TRUE(installer::ReadUserFile(P("token.txt").string(), geteuid(), content));
  EXPECT_EQ(content, "t");
  // content still holds "t" from the successful read above, so the next check shows that a refusal
  // clears the caller's string instead of leaving old text in it.
  EXPECT_FALSE(installer::ReadUserFile(P("token.txt").string(), geteuid() + 1, content));
  EXPECT_EQ(content, "");
  // The link and its target both belong to this user, so ownership would let it pass; it is
  // refused for being a link.
  fs::create_symlink(P("token.txt"), P("link.txt"));
  EXPECT_FALSE(installer::ReadUserFile(P("link.txt").string(), geteuid(), content));
  EXPECT_FALSE(installer::ReadUserFile(P("missing").string(), geteuid(), content));
}

TEST_F(InstallerFilesTest, ResourcesAreWrittenWhole) {
  const installer::EmbeddedResource* script = installer::FindEmbeddedResource(installer::kResourceInstallScript);
  ASSERT_NE(script, nullptr);
  // The length of 10 is exactly "#!/bin/sh" and its line break. It is passed explicitly so that
  // the embedded bytes need no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(script->data), 10), "#!/bin/sh\n");
  EXPECT_EQ(installer::FindEmbeddedResource(200), nullptr);  // the driver files have no counterpart here
  qmtest::WriteText(P("target"), "keep");
  // Unlike WriteNewFile, extraction succeeds over an existing link. It must replace the link
  // itself: written through it, the script would overwrite "keep" in the target.
  fs::create_symlink(P("target"), P("install-client.sh"));
  ASSERT_TRUE(installer::ExtractResourceToFile(installer::kResourceInstallScript, P("install-client.sh").string()));
  EXPECT_EQ(qmtest::ReadText(P("target")), "keep");
  EXPECT_EQ(fs::file_size(P("install-client.sh")), script->size);
  EXPECT_FALSE(installer::ExtractResourceToFile(999, P("none").string()));
  // Current means the same size; the content is not compared.
  EXPECT_TRUE(installer::ResourceFileIsCurrent(installer::kResourceInstallScript, P("install-client.sh").string()));
  qmtest::WriteText(P("same-size"), std::string(script->size, 'x'));
  EXPECT_TRUE(installer::ResourceFileIsCurrent(installer::kResourceInstallScript, P("same-size").string()));
  qmtest::WriteText(P("other-size"), "x");
  EXPECT_FALSE(installer::ResourceFileIsCurrent(installer::kResourceInstallScript, P("other-size").string()));
  EXPECT_FALSE(installer::ResourceFileIsCurrent(installer::kResourceInstallScript, P("missing").string()));
}

// The unit's recovery steps, run as systemd runs the stop step (its quoting and "$$"/"%%" undone) in a mount
// namespace with a /run of its own, with stand-ins for date and sleep: 5 s, 15 s, 60 s, 60 s after failures (the
// RestartSec of 5 s plus the step's sleep), nothing after a clean stop, and 5 s again after a day without failure.
TEST(InstallerRenderTest, RecoveryStepsCountFailuresForADay) {
  if (geteuid() != 0) GTEST_SKIP() << "a /run of its own needs a mount namespace";
  const std::string unit = installer::RenderServiceUnit("/opt/quelmora/quelmora-service");
  EXPECT_NE(unit.find("RestartSec=5\n"), std::string::npos);
  const std::string key = "ExecStopPost=/bin/sh -c '";
  // The step's command is the text between the key and the next quote followed by a line break, so
  // the command itself must not contain that pair.
  const size_t at = unit.find(key);
  ASSERT_NE(at, std::string::npos) << unit;
  const size_t end = unit.find("'\n", at + key.size());
  ASSERT_NE(end, std::string::npos);
  std::string command;
  const std::string quoted = unit.substr(at + key.size(), end - at - key.size());
  // Copies one character of each doubled pair and skips the other, so "$$1" becomes "$1" and "%%s"
  // becomes "%s". A lone "$" or "%" stays as it is.
  for (size_t i = 0; i < quoted.size(); ++i) {
    command += quoted[i];
    if ((quoted[i] == '$' || quoted[i] == '%') && i + 1 < quoted.size() && quoted[i + 1] == quoted[i]) ++i;
  }
  qmtest::TempDir dir("recovery-steps");
  const fs::path tools = dir.path;
  qmtest::WriteExecutable(tools / "date", "#!/bin/sh\ncat '" + (tools / "now").string() + "'\n");
  qmtest::WriteExecutable(tools / "sleep", "#!/bin/sh\necho \"$1\" >> '" + (tools / "sleep.calls").string() + "'\n");
  // The command goes through a file, so it needs no second round of shell quoting inside the line
  // that runs it.
  qmtest::WriteText(tools / "command", command);
  // The order matters, since each step starts from the counter the previous one left, written as
  // "failures time-of-last". Failures at 1000, 1010, 1030 and 1100 count 1 to 4 and add 0, 10, 55
  // and 55 s to RestartSec. The success at 1200 leaves "4 1100" alone. 87501 is 86401 s after
  // 1100, one second over a day, so counting restarts at 1; 87600 is 99 s later and counts as 2.
  const struct {
    long now;
    const char* result;
    const char* sleep;  // the step beyond RestartSec, empty: none
    const char* count;  // the counter file afterwards
  } steps[] = {
      {1000, "exit-code", "", "1 1000"},      {1010, "signal", "10", "2 1010"},
      {1030, "exit-code", "55", "3 1030"},    {1100, "core-dump", "55", "4 1100"},
      {1200, "success", "", "4 1100"},        {1100 + 86401, "exit-code", "", "1 87501"},
      {87600, "exit-code", "10", "2 87600"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.now) + " " + s.result);
    // Without this, a step that does not sleep would be judged by the call the previous step
    // recorded.
    fs::remove(tools / "sleep.calls");
    qmtest::WriteText(tools / "now", std::to_string(s.now) + "\n");
    // The counter outlives each namespace in a file of the test's, put in place of /run's and taken back.
    const std::string line =
        "mount -t tmpfs tmpfs /run && { [ ! -f \"$0/count\" ] || cp \"$0/count\" /run/quelmora-restarts; } && "
        "PATH=\"$0:$PATH\" SERVICE_RESULT=\"$1\" /bin/sh -c \"$(cat \"$0/command\")\"; "
        "[ ! -f /run/quelmora-restarts ] || cp /run/quelmora-restarts \"$0/count\"";
    int code = -1;
    // After "-c" and the line, the shell takes tools as $0 and the result as $1, the names the
    // line uses. Private propagation keeps the tmpfs mounted on /run out of the host's own mount
    // namespace.
    ASSERT_TRUE(installer::RunHiddenWait("/usr/bin/unshare",
                                         {"-m", "--propagation", "private", "/bin/sh", "-c", line, tools.string(),
                                          s.result},
                                         10000, code));
    std::string slept = qmtest::ReadText(tools / "sleep.calls");
    while (!slept.empty() && slept.back() == '\n') slept.pop_back();
    // Only trailing line breaks were trimmed, so two sleeps in one step would leave a break in the
    // middle and fail the comparison.
    EXPECT_EQ(slept, s.sleep);
    std::string count = qmtest::ReadText(tools / "count");
    while (!count.empty() && count.back() == '\n') count.pop_back();
    EXPECT_EQ(count, s.count);
  }
}

TEST(InstallerRenderTest, UnitDesktopEntriesAndConfig) {
  // The path holds each character the unit must treat specially: the space calls for quotes around
  // the whole, a quote becomes \", "%" becomes "%%" and "$" becomes "$$".
  const std::string unit = installer::RenderServiceUnit("/opt/a \"b\" 100%$x/quelmora-service");
  EXPECT_NE(unit.find("ExecStart=\"/opt/a \\\"b\\\" 100%%$$x/quelmora-service\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Quelmora 组网服务\n"), std::string::npos);
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // The path passed in has no "@", so one found here would come from the renderer's own text.
  EXPECT_EQ(unit.find('@'), std::string::npos);

  EXPECT_EQ(installer::RenderDesktopEntry("/opt/quelmora/quelmora", "/opt/quelmora", true),
            "[Desktop Entry]\nType=Application\nName=Quelmora\n"
            "Comment=Quelmora 托盘客户端：登录后自动运行，托盘图标提供主窗口 / IP显示 / 退出服务\n"
            "Exec=\"/opt/quelmora/quelmora\" --minimized\nPath=/opt/quelmora\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  const std::string entry = installer::RenderDesktopEntry("/o p/$q\\\"%/quelmora", "/o p", false);
  EXPECT_NE(entry.find("Exec=\"/o p/\\\\$q\\\\\\\\\\\\\"%%/quelmora\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Comment=Quelmora · 广域网 P2P 组网客户端（关闭窗口后缩到托盘）\n"), std::string::npos);

  // The whole text is compared, so key order counts too. The token t"\k is escaped to t\"\\k;
  // enableTun and receiveDir have no argument here and come out as fixed values.
  EXPECT_EQ(installer::RenderConfigJson("https://c.example", "t\"\\k", "8056c2e21c000001", "host", true),
            "{\"controller\":\"https://c.example\",\"token\":\"t\\\"\\\\k\",\"networkId\":\"8056c2e21c000001\","
            "\"deviceName\":\"host\",\"autoJoin\":true,\"enableTun\":true,\"receiveDir\":\"\"}");
}

// systemd itself reads the unit and finds nothing to complain about.
TEST(InstallerRenderTest, SystemdAcceptsTheUnit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  qmtest::TempDir dir("unit-verify");
  const fs::path program = dir.path / "quelmora-service";
  // systemd-analyze also checks that the ExecStart program exists and is executable, so a real
  // executable has to stand at the rendered path.
  fs::copy_file("/bin/true", program);
  qmtest::WriteText(dir.path / "quelmora.service", installer::RenderServiceUnit(program.string()));
  int code = -1;
  // A true return only says that the program ran to its end in time; systemd's verdict is in the
  // exit code, so both are checked.
  ASSERT_TRUE(installer::RunHiddenWait("/usr/bin/systemd-analyze",
                                       {"verify", "--man=no", (dir.path / "quelmora.service").string()}, 30000, code));
  EXPECT_EQ(code, 0);
}

TEST(InstallerRenderTest, DesktopEntriesAreValid) {
  if (access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "no desktop-file-validate";
  qmtest::TempDir dir("entry-verify");
  for (bool autostart : {true, false}) {
    const fs::path entry = dir.path / (autostart ? "QuelmoraTray.desktop" : "quelmora.desktop");
    // The space in the folder name puts the quoting of Exec before the validator as well.
    qmtest::WriteText(entry, installer::RenderDesktopEntry("/opt/my apps/quelmora", "/opt/my apps", autostart));
    int code = -1;
    ASSERT_TRUE(installer::RunHiddenWait("/usr/bin/desktop-file-validate", {entry.string()}, 30000, code));
    EXPECT_EQ(code, 0) << entry;
  }
}

TEST(HiddenProcessTest, ExitCodesAndTheEndOfAnOverrun) {
  // 42 is a marker: a call refused before anything starts must leave the caller's code untouched,
  // unlike an overrun, which sets it to 1.
  int code = 42;
  EXPECT_FALSE(installer::RunHiddenWait("sh", {"-c", "exit 0"}, 1000, code));  // not an absolute path
  EXPECT_EQ(code, 42);
  ASSERT_TRUE(installer::RunHiddenWait("/bin/sh", {"-c", "exit 7"}, 5000, code));
  EXPECT_EQ(code, 7);
  // Overrun: the script and the child it started both end; the code is 1.
  qmtest::TempDir dir("hidden-process");
  const std::string pidFile = (dir.path / "child.pid").string();
  // "wait" keeps the shell alive along with its background sleep, so both are still running when
  // the 500 ms are up. The child's id is written first, for the check below.
  EXPECT_FALSE(installer::RunHiddenWait("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, 500, code));
  EXPECT_EQ(code, 1);
  const pid_t child = static_cast<pid_t>(std::stol(qmtest::ReadText(pidFile)));
  // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated for
  // up to 3 s because a killed child keeps its id until its new parent has reaped it.
  EXPECT_TRUE(qmtest::WaitFor(3000, [child] { return kill(child, 0) != 0; }));
}

}  // namespace
