// The real installer script (as the executable carries it) run into a temporary tree as root, with stand-ins
// for systemctl and the group tools: the files it writes with their modes and owners, the result file's lines
// and every exit code, the SHA-256 refusal of a tampered service program, and which consoles it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/installer/hidden_process.h"
#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_resources.h"
#include "services/update/update_client.h"
#include "tests/backend/installer/install_script_tree.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr uid_t kUid = 61234;  // the installing user: an id no process of this machine runs under
constexpr gid_t kGid = 61234;
constexpr int kGroupId = 4321;  // what the getent stand-in reports for "quelmora"
// The UTF-8 byte-order mark that starts a result file written by the script. Comparisons of the
// whole text put it in front; searches with find() do not need it.
const char* kBom = "\xEF\xBB\xBF";

// The owner and group start at 1, not 0, so a path that could not be read never passes for one
// owned by root.
struct Stat {
  mode_t mode = 0;
  uid_t uid = 1;
  gid_t gid = 1;
  bool exists = false;
};
// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask 07777 drops
// the file type but keeps the setgid bit: a folder's 042770 becomes 02770, which the tables can
// compare directly.
Stat StatOf(const fs::path& p) {
  struct stat st {};
  Stat s;
  if (lstat(p.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

// Starts a child without waiting for it; the caller has to reap it with waitpid. The first
// argument must be a path, since posix_spawn does not search PATH. The argv pointers borrow the
// strings in args, which outlive the call. Gives -1 when the start fails, which the caller checks
// before using the id.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Works for children of this process only. With WNOHANG, waitpid gives 0 while the child still
// runs; once it has ended, the call reaps it and gives its id, and a further call gives -1, so
// both read as not alive.
bool Alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The members are public because the prepare functions of the failure cases reach them through an
// InstallScriptTest reference, which protected access would not allow from a test's derived class.
class InstallScriptTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installer script runs as root";
    root = tmp.path;
    chmod(root.c_str(), 0755);  // the installing user walks through it to its home
    // The tree has to exist before its tools, src and script paths are copied below and before
    // anything is staged into it.
    ASSERT_TRUE(tree.Make(root, root / "var/lib/quelmora", kGroupId));
    tools = tree.tools;
    src = tree.src;
    script = tree.script;
    fs::create_directories(root / "home/.config");
    // The home belongs to the installing user, as on a real machine, so the autostart entry's
    // owner can be checked against that user.
    chown((root / "home").c_str(), kUid, kGid);
    chown((root / "home/.config").c_str(), kUid, kGid);
    Stage("service program v1\n");
    // A real program stands in for the console: a copy of sleep can be started under the name
    // quelmora and keeps running for a given time, which the test of ended consoles relies on.
    fs::copy_file("/bin/sleep", src / "quelmora");
  }

  void Stage(const std::string& service) { tree.Stage(service); }
  std::string Sha(const std::string& content) { return tree.Sha(content); }

  // Built anew at each call from the current sha and userUid. The group stays kGid even when a
  // test picks another user id.
  std::vector<std::string> Args() {
    std::vector<std::string> args = tree.Args(sha);
    args.insert(args.end(), {"--user-uid", std::to_string(userUid), "--user-gid", std::to_string(kGid),
                             "--user-name", "tester", "--autostart-dir", (root / "home/.config/autostart").string()});
    return args;
  }

  // An empty list means the usual arguments. If the shell cannot be run, the expectation records
  // the failure and the code normally stays at -1, which matches no expected exit code.
  int Run(std::vector<std::string> args = {}) {
    if (args.empty()) args = Args();
    int code = -1;
    EXPECT_TRUE(installer::RunHiddenWait("/bin/sh", args, 60000, code));
    return code;
  }

  std::string Result() { return qmtest::ReadText(root / "var/lib/quelmora/install-result.txt"); }

  qmtest::TempDir tmp{"installer-script"};
  qmtest::InstallScriptTree tree;
  fs::path root, tools, src, script;
  // Empty for an ordinary run. The failure cases put another hash or a malformed text here to make
  // the script refuse the staged program.
  std::string sha;
  uid_t userUid = kUid;
};

TEST_F(InstallScriptTest, InstallsEveryFileWithItsModeAndOwner) {
  // An install folder that someone else could write to is taken back.
  fs::create_directories(root / "opt/quelmora");
  chown((root / "opt/quelmora").c_str(), kUid, kGid);
  chmod((root / "opt/quelmora").c_str(), 0777);
  ASSERT_EQ(Run(), 0);
  // The whole text is compared, so a missing, extra or reordered line fails the test.
  EXPECT_EQ(Result(), std::string(kBom) +
                          "COPIED quelmora-service\nCOPIED quelmora\n"
                          "CONFIG_WRITTEN autoJoin=True networkId=8056c2e21c000001\n"
                          "SERVICE_CREATED\nFIREWALL_OK\nSERVICE_STATUS Running\nTRAY_TASK_OK\nSHORTCUT_OK\n"
                          "CLEANED\nOK\n");
  struct Expect {
    fs::path path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Three kinds of entry: root's own files, with the configuration readable by root alone; files
  // and folders shared with the service's group; and the autostart entry, which belongs to the
  // user. The setgid bit in 02770 makes new files inside take the folder's group.
  const Expect table[] = {
      {root / "opt/quelmora", 0755, 0, 0},
      {root / "opt/quelmora/quelmora-service", 0755, 0, 0},
      {root / "opt/quelmora/quelmora", 0755, 0, 0},
      {root / "var/lib/quelmora", 0755, 0, 0},
      {root / "var/lib/quelmora/config.json", 0600, 0, 0},
      {root / "var/lib/quelmora/install-result.txt", 0644, 0, 0},
      {root / "var/lib/quelmora/logs", 0755, 0, 0},
      {root / "var/lib/quelmora/logs/tray.log", 0660, 0, kGroupId},
      {root / "var/lib/quelmora/nas.json", 0660, 0, kGroupId},
      {root / "var/lib/quelmora/received", 02770, 0, kGroupId},
      {root / "var/lib/quelmora/nas", 02770, 0, kGroupId},
      {root / "var/lib/quelmora/avatars", 02770, 0, kGroupId},
      {root / "var/lib/quelmora/drivers", 02770, 0, kGroupId},
      {root / "etc/systemd/system/quelmora.service", 0644, 0, 0},
      {root / "usr/share/applications/quelmora.desktop", 0644, 0, 0},
      {root / "home/.config/autostart", 0755, kUid, kGid},
      {root / "home/.config/autostart/QuelmoraTray.desktop", 0644, kUid, kGid},
  };
  for (const Expect& e : table) {
    Stat s = StatOf(e.path);
    ASSERT_TRUE(s.exists) << e.path;
    EXPECT_EQ(s.mode, e.mode) << e.path;
    EXPECT_EQ(s.uid, e.uid) << e.path;
    EXPECT_EQ(s.gid, e.gid) << e.path;
  }
  EXPECT_EQ(qmtest::ReadText(root / "opt/quelmora/quelmora-service"), tree.serviceContent);
  EXPECT_EQ(qmtest::ReadText(root / "var/lib/quelmora/config.json"), R"({"controller":"https://c","token":"t"})");
  EXPECT_EQ(qmtest::ReadText(root / "home/.config/autostart/QuelmoraTray.desktop"),
            "[Desktop Entry]\nExec=x --minimized\n");
  const std::string calls = qmtest::ReadText(tools / "systemctl.calls");
  // Searched as one piece, so the four calls must follow each other directly and in this order.
  EXPECT_NE(calls.find("unmask quelmora.service\ndaemon-reload\nenable quelmora.service\nstart --no-block quelmora.service\n"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("stop"), std::string::npos);
  // An exact match also proves that the tool was called just once.
  EXPECT_EQ(qmtest::ReadText(tools / "groupadd.calls"), "--system quelmora\n");
  EXPECT_EQ(qmtest::ReadText(tools / "usermod.calls"), "-a -G quelmora -- tester\n");
  // The staged files are gone, the script itself stays for the caller to remove with the folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(src)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{installer::kInstallScriptName});
  // Nothing half-written is left beside the installed files.
  for (const fs::path& dir : {root / "opt/quelmora", root / "var/lib/quelmora", root / "etc/systemd/system"}) {
    // A leading dot is taken as the mark of a temporary file.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// Compared with a first install, SERVICE_STOPPED and SERVICE_UPDATED appear, and CONFIG_KEPT
// replaces CONFIG_WRITTEN.
TEST_F(InstallScriptTest, ExistingServiceIsStoppedAndItsConfigKept) {
  qmtest::SetUnitState(tools, "LoadState", "loaded");
  qmtest::SetUnitState(tools, "ActiveState", "active");
  qmtest::WriteText(tools / "group-exists", "");
  fs::create_directories(root / "var/lib/quelmora");
  qmtest::WriteText(root / "var/lib/quelmora/config.json", "{\"kept\":true}");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Result(), std::string(kBom) +
                          "COPIED quelmora-service\nCOPIED quelmora\nSERVICE_STOPPED\nCONFIG_KEPT\n"
                          "SERVICE_UPDATED\nFIREWALL_OK\nSERVICE_STATUS Running\nTRAY_TASK_OK\nSHORTCUT_OK\n"
                          "CLEANED\nOK\n");
  EXPECT_EQ(qmtest::ReadText(root / "var/lib/quelmora/config.json"), "{\"kept\":true}");
  EXPECT_NE(qmtest::ReadText(tools / "systemctl.calls").find("stop --no-block quelmora.service"), std::string::npos);
  EXPECT_FALSE(fs::exists(tools / "groupadd.calls"));
}

// A masked unit (which systemd refuses to enable, and a runtime mask outlives the new unit file) is unmasked.
TEST_F(InstallScriptTest, MaskedUnitIsUnmaskedBeforeItIsEnabled) {
  qmtest::SetUnitState(tools, "LoadState", "masked");
  qmtest::SetUnitState(tools, "UnitFileState", "masked-runtime");
  ASSERT_EQ(Run(), 0);
  EXPECT_NE(Result().find("SERVICE_STATUS Running\n"), std::string::npos) << Result();
  EXPECT_EQ(qmtest::UnitState(tools, "UnitFileState"), "enabled");
  EXPECT_NE(qmtest::ReadText(tools / "systemctl.calls").find("unmask quelmora.service\ndaemon-reload\nenable"),
            std::string::npos);
}

// The folder an older install left group-writable (setgid 2770) is taken back: root's alone again, with what
// members put under root's names gone and what they wrote in their own parts kept.
TEST_F(InstallScriptTest, OlderGroupWritableFolderIsTakenBack) {
  // Differs from the installing user (61241 against 61234), so files of a third account are what
  // the script meets.
  constexpr uid_t kMember = kUid + 7;
  qmtest::WriteText(tools / "group-exists", "");
  const fs::path data = root / "var/lib/quelmora";
  fs::create_directories(data / "received");
  fs::create_directories(root / "elsewhere");
  chown(data.c_str(), 0, kGroupId);
  chmod(data.c_str(), 02770);
  // What members' consoles and a member with bad intent left there.
  qmtest::WriteText(data / "config.json", "{\"controller\":\"https://members-own\"}");
  chown((data / "config.json").c_str(), kMember, kGroupId);
  fs::create_symlink(root / "elsewhere", data / "logs");
  qmtest::WriteText(data / "nas.json", "{\"enabled\":true}");
  chown((data / "nas.json").c_str(), kMember, kGroupId);
  qmtest::WriteText(data / "received/a.txt", "a file\n");
  chown((data / "received").c_str(), kMember, kGroupId);
  fs::create_symlink(root / "elsewhere", data / "avatars");
  qmtest::WriteText(root / "elsewhere/keep", "x");
  fs::create_symlink(root / "elsewhere/keep", data / "relay-diag.log");
  // lchown changes the link itself; chown would follow it and give away the file it points to.
  lchown((data / "relay-diag.log").c_str(), kMember, kGroupId);
  ASSERT_EQ(Run(), 0);
  EXPECT_NE(Result().find("CONFIG_WRITTEN"), std::string::npos) << Result();
  // The earlier test's configuration belonged to root and was kept. This one belongs to a member,
  // so it is replaced and its controller address does not survive.
  EXPECT_EQ(qmtest::ReadText(data / "config.json"), R"({"controller":"https://c","token":"t"})");
  EXPECT_EQ(qmtest::ReadText(data / "nas.json"), "{\"enabled\":true}");
  EXPECT_EQ(qmtest::ReadText(data / "received/a.txt"), "a file\n");
  // exists() follows links and gives false for a dangling one, so the link itself is asked for as
  // well.
  EXPECT_FALSE(fs::exists(data / "relay-diag.log") || fs::is_symlink(data / "relay-diag.log"));
  const struct {
    const char* name;
    mode_t mode;
    gid_t gid;
  } table[] = {
      {"", 0755, 0},          {"logs", 0755, 0},       {"logs/tray.log", 0660, kGroupId},
      {"config.json", 0600, 0}, {"nas.json", 0660, kGroupId}, {"received", 02770, kGroupId},
      {"avatars", 02770, kGroupId}, {"nas", 02770, kGroupId}, {"drivers", 02770, kGroupId},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    Stat st = StatOf(data / e.name);
    ASSERT_TRUE(st.exists);
    EXPECT_FALSE(fs::is_symlink(data / e.name));
    EXPECT_EQ(st.mode, e.mode);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, e.gid);
  }
  std::vector<std::string> left;
  // Had the script written through the logs or avatars link, something such as tray.log would turn
  // up here beside keep.
  for (const auto& e : fs::directory_iterator(root / "elsewhere")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

// A folder above the data folder that someone else may change leaves the data folder alone: nothing is written.
TEST_F(InstallScriptTest, DataFolderUnderAFolderOthersMayChangeIsRefused) {
  fs::create_directories(root / "var/lib");
  chown((root / "var/lib").c_str(), kUid, kGid);
  // No result file can tell of this refusal, since its folder is never created; the exit code is
  // the only sign.
  EXPECT_EQ(Run(), 1);
  EXPECT_FALSE(fs::exists(root / "var/lib/quelmora"));
}

// Every way the script ends early: its exit code and its lines.
TEST_F(InstallScriptTest, FailuresEndWithTheirCodeAndLines) {
  const std::string copied = "COPIED quelmora-service\nCOPIED quelmora\n";
  struct Case {
    const char* name;
    // Runs after the tree has been reset and just before the script, so it spoils exactly one
    // thing in an otherwise good setup.
    std::function<void(InstallScriptTest&)> prepare;
    int code;
    std::string lines;  // empty: the result file is left as it was
  };
  const std::string tun = (root / "dev/net/tun").string();
  // Code 2 goes with an ERROR line for a missing or mismatched file, 3 with a service that does
  // not reach Running, and 1 here with a result file left untouched. The lines before the error
  // show how far the script got.
  const std::vector<Case> cases = {
      {"console missing", [](InstallScriptTest& t) { fs::remove(t.src / "quelmora"); }, 2,
       "COPIED quelmora-service\nERROR 缺少 quelmora\n"},
      {"service missing", [](InstallScriptTest& t) { fs::remove(t.src / "quelmora-service"); }, 2,
       "ERROR 缺少 quelmora-service\n"},
      {"tampered service", [](InstallScriptTest& t) { t.sha = t.Sha("the package that was verified\n"); }, 2,
       "ERROR 安装包校验失败（SHA-256 不匹配）\n"},
      {"no TUN/TAP device", [](InstallScriptTest& t) { fs::remove(t.root / "dev/net/tun"); }, 2,
       copied + "ERROR 缺少驱动文件 " + tun + "\n"},
      {"unit missing", [](InstallScriptTest& t) { fs::remove(t.src / "quelmora.service"); }, 2,
       copied + "CONFIG_WRITTEN autoJoin=True networkId=8056c2e21c000001\nERROR 缺少 quelmora.service\n"},
      {"service never runs", [](InstallScriptTest& t) { qmtest::WriteText(t.tools / "never-runs", ""); }, 3,
       copied + "CONFIG_WRITTEN autoJoin=True networkId=8056c2e21c000001\nSERVICE_CREATED\nFIREWALL_OK\n"
                "SERVICE_STATUS Stopped\n"},
      {"enable fails", [](InstallScriptTest& t) { qmtest::WriteText(t.tools / "enable-fails", ""); }, 1, ""},
      {"bad hash argument", [](InstallScriptTest& t) { t.sha = "ABC"; }, 1, ""},
  };
  // All cases share one tree, so each pass first undoes what the one before left: installed files,
  // unit state, switches, device node, staged files and hash. Anything a new case changes must be
  // restored here too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "opt");
    fs::remove_all(root / "var");
    fs::remove_all(root / "etc");
    fs::remove_all(tools / "unit");
    for (const char* f : {"never-runs", "enable-fails", "systemctl.calls"}) fs::remove(tools / f);
    qmtest::WriteSystemctl(tools);
    if (!fs::exists(root / "dev/net/tun")) mknod((root / "dev/net/tun").c_str(), S_IFCHR | 0600, makedev(10, 200));
    Stage("service program v1\n");
    // Copied only when absent, because copy_file fails on an existing target by default.
    if (!fs::exists(src / "quelmora")) fs::copy_file("/bin/sleep", src / "quelmora");
    sha.clear();
    fs::create_directories(root / "var/lib/quelmora");
    // A known old text tells a result file left alone from one written anew; only the latter
    // starts with the byte-order mark.
    qmtest::WriteText(root / "var/lib/quelmora/install-result.txt", "earlier run\n");
    c.prepare(*this);
    EXPECT_EQ(Run(), c.code);
    EXPECT_EQ(Result(), c.lines.empty() ? "earlier run\n" : std::string(kBom) + c.lines);
    if (std::string(c.name) == "tampered service") {
      EXPECT_FALSE(fs::exists(root / "opt/quelmora/quelmora-service"));
      // The folder itself is made before the check, but not even a partial copy may stay in it.
      EXPECT_TRUE(fs::is_empty(root / "opt/quelmora"));
      EXPECT_FALSE(fs::exists(root / "etc/systemd/system/quelmora.service"));
    }
  }
}

TEST_F(InstallScriptTest, NotRootWritesOnlyItsRefusal) {
  fs::create_directories(root / "user-data");
  chown((root / "user-data").c_str(), kUid, kGid);
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUid),
                                   "--regid=" + std::to_string(kGid), "--clear-groups", "--", "/bin/sh"};
  // Only the data folder argument is swapped, for a place the unprivileged user can write to;
  // otherwise the refusal could not be recorded. The subfolder q does not exist yet.
  for (std::string a : Args()) args.push_back(a == (root / "var/lib/quelmora").string() ? (root / "user-data/q").string() : a);
  // The shell now runs as the other user and must be able to enter the folder and read the script.
  chmod(src.c_str(), 0755);
  chmod(script.c_str(), 0755);
  int code = -1;
  ASSERT_TRUE(installer::RunHiddenWait(args[0], std::vector<std::string>(args.begin() + 1, args.end()), 60000, code));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(qmtest::ReadText(root / "user-data/q/install-result.txt"), std::string(kBom) + "ERROR 需要管理员权限\n");
  EXPECT_FALSE(fs::exists(root / "opt"));
}

// The installing user's consoles from elsewhere are ended; the installed one, other users' consoles and the
// caller keep running.
TEST_F(InstallScriptTest, EndsOnlyTheUsersOtherConsoles) {
  // A user of its own: the other tests' runs, side by side with this one, end their user's stray consoles.
  userUid = kUid + 100;
  ASSERT_EQ(Run(), 0);
  fs::create_directories(root / "elsewhere");
  fs::copy_file("/bin/sleep", root / "elsewhere/quelmora");
  // setpriv switches the user and then executes the program in the same process, so the id from
  // Spawn is the console's own. The argument 30 lets each console end by itself after 30 seconds
  // if the test stops early.
  auto as = [](uid_t uid, const fs::path& program) {
    return Spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                  "--clear-groups", "--", program.string(), "30"});
  };
  pid_t installed = as(userUid, root / "opt/quelmora/quelmora");
  pid_t stray = as(userUid, root / "elsewhere/quelmora");
  // Runs the same file as the stray one, so only the user differs; the installed console differs
  // from the stray one only in its path.
  pid_t otherUser = as(userUid + 1, root / "elsewhere/quelmora");
  ASSERT_GT(installed, 0);
  ASSERT_GT(stray, 0);
  ASSERT_GT(otherUser, 0);
  // setpriv has become the console once its name reads "quelmora".
  for (pid_t p : {installed, stray, otherUser}) {
    ASSERT_TRUE(qmtest::WaitFor(5000, [p] {
      return qmtest::ReadText("/proc/" + std::to_string(p) + "/comm") == "quelmora\n";
    }));
  }
  // The first run removed the staged files, so both programs are staged again, with the contents
  // already installed.
  Stage(tree.serviceContent);
  fs::copy_file(root / "opt/quelmora/quelmora", src / "quelmora", fs::copy_options::overwrite_existing);
  EXPECT_EQ(Run(), 0);
  int status = 0;
  // Waits without a time limit. If the script spared this console, the wait would last until sleep
  // ends normally, and the signal check below would then fail.
  EXPECT_EQ(waitpid(stray, &status, 0), stray);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(Alive(installed));
  EXPECT_TRUE(Alive(otherUser));
  // The survivors are ended and reaped only after both checks, so none outlives the test.
  for (pid_t p : {installed, otherUser}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

}  // namespace
