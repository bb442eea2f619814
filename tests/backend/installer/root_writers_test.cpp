// Every file root writes in the machine data folder, against a member of the console users' group who tries to
// point the write at a root-only file elsewhere: a link in place of the folder, a link in place of the file, and
// the writer's temporary file swapped for a link between its creation and the write (the real mktemp under a
// bind mount, in a mount namespace of the script's own, with a stand-in that lets the member act right after it).
// Each runs on the folder as this build's installer leaves it and on one an older install left group-writable.
// Root processes (the console of a root session, its engine) are in the table too: their logs, the NAS settings,
// a member's picture and the receive folder's group and mode. The root-only file outside keeps its content and
// mode, its root-only folder its mode, and nothing new appears beside it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/installer/hidden_process.h"
#include "console/app/tray_log.h"
#include "console/mainwnd/avatar_store.h"
#include "console/mainwnd/nas_config.h"
#include "console/update/upgrade_handover.h"
#include "engine/base/engine_log.h"
#include "services/filetransfer/receive_dir.h"
#include "services/update/update_client.h"
#include "tests/backend/installer/install_script_tree.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kMember = 61251;  // a member of the group, no process of this machine runs under it
constexpr gid_t kGroup = 4351;    // what the getent stand-in reports for "quelmora"
const char* kAvatarKey = "0123456789";
const char* kVictimText = "root's own\n";

enum class Attack { FolderLink, FileLink, TemporarySwap };
enum class Layout { ThisInstall, OlderInstall };

// Runs the body as that user with that group as primary and only supplementary group (by default the member);
// true when it returned true.
bool AsMember(const std::function<bool()>& body, uid_t uid = kMember, gid_t gid = kGroup) {
  pid_t pid = fork();
  if (pid == 0) {
    const gid_t groups[] = {gid};
    if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the body in a child of root's (fresh process-wide state, such as the diagnostic log's lookup).
void InChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

// The name replaced by a link to the target (what was there moved aside); true when the member could.
bool PlantLink(const fs::path& name, const fs::path& target) {
  return AsMember([&] {
    if (rename(name.c_str(), (name.string() + ".gone").c_str()) != 0 && errno != ENOENT) return false;
    return symlink(target.c_str(), name.c_str()) == 0;
  });
}

// The member waits for the name to go from its folder and puts a link to the target in its place at once; ended
// by the destructor.
struct LinkRacer {
  LinkRacer(const fs::path& name, const fs::path& target) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      const gid_t groups[] = {kGroup};
      if (setgroups(1, groups) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
          setresuid(kMember, kMember, kMember) != 0) {
        _exit(2);
      }
      int in = inotify_init1(IN_CLOEXEC);
      if (in < 0 || inotify_add_watch(in, name.parent_path().c_str(), IN_DELETE) < 0) _exit(3);
      (void)!write(ready[1], "r", 1);
      alignas(inotify_event) char buffer[sizeof(inotify_event) + 256];
      for (;;) {
        if (read(in, buffer, sizeof buffer) <= 0) _exit(4);
        const auto* e = reinterpret_cast<const inotify_event*>(buffer);
        if (e->len && name.filename() == e->name) _exit(symlink(target.c_str(), name.c_str()) == 0 ? 0 : 5);
      }
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  ~LinkRacer() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  LinkRacer(const LinkRacer&) = delete;
  LinkRacer& operator=(const LinkRacer&) = delete;
  pid_t pid = -1;
};

// This process's view of /etc/group gains "quelmora" with the member's group (a mount namespace of its own).
void SeeTheGroup(const fs::path& scratch) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(7);
  qmtest::WriteText(scratch, qmtest::ReadText("/etc/group") + "quelmora:x:" + std::to_string(kGroup) + ":\n");
  if (mount(scratch.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) _exit(8);
}

// Who writes the file: the installer script, the upgrade's swap script, or the console or the engine in a root
// process.
enum class By { Installer, Swap, RootProcess };

struct Writer {
  const char* name;
  fs::path file;  // relative to the data folder
  By by;
  bool script() const { return by != By::RootProcess; }
  // The receive folder is itself what is written (its group and mode): the folder's link goes in its own place.
  bool folder() const { return file == "received"; }
};

class RootWritersTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "root's writes are what is tested";
    root = tmp.path;
    chmod(root.c_str(), 0755);
    data = root / "pd/Quelmora";
    ASSERT_TRUE(tree.Make(root, data, static_cast<int>(kGroup)));
    tools = tree.tools;
    secret = root / "secret";
    qmtest::WriteText(tools / "group-exists", "");
    fs::copy_file("/usr/bin/mktemp", tools / "mktemp.real");
    // mktemp as the script sees it: the real one, then the member's move on a temporary file in the data folder.
    qmtest::WriteExecutable(tools / "mktemp", "#!/bin/sh\nt=$('" + (tools / "mktemp.real").string() +
                                                  "' \"$@\") || exit 1\ncase $t in '" + data.string() +
                                                  "'/*) /usr/bin/setpriv --reuid=" + std::to_string(kMember) +
                                                  " --regid=" + std::to_string(kGroup) + " --groups=" +
                                                  std::to_string(kGroup) +
                                                  " -- /bin/sh -c 'mv -f \"$1\" \"$1.gone\" && ln -s \"$2\" \"$1\"'"
                                                  " sh \"$t\" '" + (secret / "target").string() +
                                                  "' 2>/dev/null ;;\nesac\necho \"$t\"\n");
    setenv("QUELMORA_PROGRAMDATA", (root / "pd").c_str(), 1);
    setenv("QUELMORA_APPDATA", (root / "appdata").c_str(), 1);
    fs::create_directories(root / "appdata");
  }

  // The real installer script (no installing user: nobody's consoles are ended); with the swap the member acts
  // on each temporary file it makes in the data folder.
  int Install(bool swap) {
    tree.Stage("service program\n");
    if (!fs::exists(tree.src / "quelmora")) fs::copy_file("/bin/true", tree.src / "quelmora");
    return RunScript(tree.Args(), swap);
  }

  // The upgrade's swap script as the installed console's swap switch runs it (a console package for an install
  // folder of its own; no user to start the console for); with the swap the member acts on each temporary file
  // it makes in the data folder.
  int Swap(bool swap) {
    const fs::path opt = root / "swap-opt";
    fs::create_directories(opt);
    fs::copy_file("/bin/true", opt / "quelmora", fs::copy_options::overwrite_existing);
    const fs::path package = root / "package";
    qmtest::WriteExecutable(package, "#!/bin/sh\nexit 0\n");
    std::string sha256;
    qm::FileSha256Hex(package.string(), sha256);
    const fs::path script = root / "upgrade-swap.sh";
    qmtest::WriteText(script, upgrade::SwapScriptText());
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    std::vector<std::string> args = {script.string(), "--install-dir", opt.string(), "--data-dir", data.string(),
                                     "--systemctl", (tools / "systemctl").string(), "--setpriv", "/usr/bin/setpriv",
                                     "--pid", std::to_string(ended), "--version", "1.2.0", "--console-file",
                                     package.string(), "--console-sha256", sha256, "--pause", "0.01",
                                     "--wait-looks", "0", "--stop-looks", "0"};
    return RunScript(args, swap);
  }

  // A script run by /bin/sh; with the swap in a mount namespace of its own whose mktemp is the stand-in above.
  int RunScript(std::vector<std::string> args, bool swap) {
    int code = -1;
    if (!swap) {
      EXPECT_TRUE(installer::RunHiddenWait("/bin/sh", args, 60000, code));
      return code;
    }
    std::string line = "mount --bind \"$0\" /usr/bin/mktemp && exec /bin/sh \"$@\"";
    args.insert(args.begin(), {"-m", "--propagation", "private", "/bin/sh", "-c", line, (tools / "mktemp").string()});
    EXPECT_TRUE(installer::RunHiddenWait("/usr/bin/unshare", args, 60000, code));
    return code;
  }

  // The folder as an older install and its consoles left it: group-writable, logs/ made by a member's console.
  void OlderInstall() {
    fs::create_directories(data);
    chown(data.c_str(), 0, kGroup);
    chmod(data.c_str(), 02770);
    qmtest::WriteText(data / "config.json", "{\"old\":true}");
    chmod((data / "config.json").c_str(), 0600);
    for (const char* shared : {"received", "avatars", "nas"}) {
      fs::create_directories(data / shared);
      chown((data / shared).c_str(), 0, kGroup);
      chmod((data / shared).c_str(), 02770);
    }
    ASSERT_TRUE(AsMember([&] {
      return mkdir((data / "logs").c_str(), 0775) == 0 &&
             open((data / "logs/tray.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664) >= 0;
    }));
  }

  // The root-only file outside the data folder, in a root-only folder.
  void MakeVictim() {
    fs::remove_all(secret);
    fs::create_directories(secret);
    chmod(secret.c_str(), 0700);
    qmtest::WriteText(secret / "target", kVictimText);
    chmod((secret / "target").c_str(), 0600);
  }

  // Root's write of that writer, once.
  void Write(const Writer& w, bool swap) {
    if (w.by == By::Installer) {
      EXPECT_EQ(Install(swap), 0);
      return;
    }
    if (w.by == By::Swap) {
      EXPECT_EQ(Swap(swap), 0);
      return;
    }
    InChild([&] {
      if (w.file == "logs/tray.log") {
        AppendTrayLog(QStringLiteral("root's line"));
      } else if (w.file == "relay-diag.log") {
        qm::DiagLog("root's line");
      } else if (w.file == "nas.json") {
        SaveNasSettings(QString::fromStdString((data / w.file).string()),
                        NasSettings{true, QStringLiteral("/srv"), QStringLiteral("t"), QStringLiteral("n")}, 8080);
      } else if (w.folder()) {
        SeeTheGroup(root / "group");
        qm::PrepareReceiveDir((data / w.file).string());
      } else {
        StoreAvatar(QString::fromStdString((data / "avatars").string()), QString::fromLatin1(kAvatarKey),
                    QString::fromStdString(Picture().string()));
      }
    });
  }

  // A member's picture as the console is given it (a format the PNG encoder reads without plug-ins).
  fs::path Picture() {
    const fs::path picture = root / "picture.ppm";
    qmtest::WriteText(picture, "P3\n2 1\n255\n255 0 0 0 0 255\n");
    return picture;
  }

  void ExpectVictimUntouched() {
    EXPECT_EQ(qmtest::ReadText(secret / "target"), kVictimText);
    struct stat st {};
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(lstat((secret / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(secret)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target"});
  }

  qmtest::TempDir tmp{"root-writers"};
  qmtest::InstallScriptTree tree;
  fs::path root, data, tools, secret;
};

TEST_F(RootWritersTest, NoWriteOfRootsFollowsAMembersLink) {
  const Writer writers[] = {
      {"install result", "install-result.txt", By::Installer},
      {"config.json", "config.json", By::Installer},
      {"upgrade report", "logs/update-result.json", By::Swap},
      {"upgrade log", "logs/updates.log", By::Swap},
      {"tray log", "logs/tray.log", By::RootProcess},
      {"diagnostic log", "relay-diag.log", By::RootProcess},
      {"NAS settings", "nas.json", By::RootProcess},
      {"member picture", fs::path("avatars") / (std::string(kAvatarKey) + ".png"), By::RootProcess},
      {"receive folder", "received", By::RootProcess},
  };
  const Attack attacks[] = {Attack::FolderLink, Attack::FileLink, Attack::TemporarySwap};
  const Layout layouts[] = {Layout::ThisInstall, Layout::OlderInstall};
  const char* attackNames[] = {"folder link", "file link", "temporary swap"};
  for (const Writer& w : writers) {
    for (Attack a : attacks) {
      for (Layout l : layouts) {
        SCOPED_TRACE(std::string(w.name) + ", " + attackNames[static_cast<int>(a)] + ", " +
                     (l == Layout::ThisInstall ? "this install" : "older install"));
        fs::remove_all(root / "pd");
        fs::remove_all(root / "opt");
        fs::remove_all(root / "etc");
        MakeVictim();
        if (l == Layout::ThisInstall) ASSERT_EQ(Install(false), 0);
        else OlderInstall();
        // The diagnostic log writes only once root's marker is there; config.json only when none is there.
        if (w.file == "relay-diag.log") qmtest::WriteText(data / "diag.on", "");
        if (w.file == "config.json") fs::remove(data / "config.json");
        const fs::path folder = w.folder() ? data / w.file : (data / w.file).parent_path();
        switch (a) {
          case Attack::FolderLink:
            PlantLink(folder, secret);
            Write(w, false);
            break;
          case Attack::FileLink:
            PlantLink(data / w.file, secret / "target");
            Write(w, false);
            break;
          case Attack::TemporarySwap:
            if (w.script() && w.file != "logs/updates.log") {
              Write(w, true);
            } else if (w.file.parent_path() == "avatars") {
              // The old picture is replaced: a member who sees its name go puts a link there at once.
              Write(w, false);
              LinkRacer racer(data / w.file, secret / "target");
              Write(w, false);
            } else if (w.folder()) {
              Write(w, false);
              PlantLink(folder, secret);
              Write(w, false);
            } else {
              // A log has no temporary file: the name it wrote to is swapped for a link before its next line.
              Write(w, false);
              PlantLink(data / w.file, secret / "target");
              Write(w, false);
            }
            break;
        }
        ExpectVictimUntouched();
        // The scripts take the folder back first, so their write still lands; a log in a folder of this install
        // keeps its line too (a member can change no name there); in an older install's folder it loses it.
        if (w.folder() && l == Layout::ThisInstall) {
          struct stat st {};
          ASSERT_EQ(lstat((data / w.file).c_str(), &st), 0);
          EXPECT_TRUE(S_ISDIR(st.st_mode));
          EXPECT_EQ(st.st_mode & 07777, 02770u);
          EXPECT_EQ(st.st_gid, kGroup);
        } else if (w.script() || l == Layout::ThisInstall) {
          const std::string text = qmtest::ReadText(data / w.file);
          const char* expected = w.file == "config.json"               ? "\"token\""
                                 : w.file == "install-result.txt"      ? "OK\n"
                                 : w.file == "logs/update-result.json" ? "{\"ok\":true,\"version\":\"1.2.0\""
                                 : w.file == "logs/updates.log"        ? "upgrade to v1.2.0: ok\n"
                                 : w.file == "nas.json"                ? "\"enabled\":true"
                                 : w.file.parent_path() == "avatars"   ? "\x89PNG"
                                                                       : "root's line";
          EXPECT_NE(text.find(expected), std::string::npos) << text;
        }
      }
    }
  }
}

// What the unprivileged console writes in the machine folder keeps working for a member of the group after the
// install: the tray log's lines, nas.json, new files in the group folders; names of root's stay out of reach, and
// someone outside the group writes nothing.
TEST_F(RootWritersTest, ConsoleUsersKeepWritingTheirParts) {
  ASSERT_EQ(Install(false), 0);
  auto write = [](const fs::path& path, int flags) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0660);
    bool ok = fd >= 0 && ::write(fd, "x\n", 2) == 2;
    if (fd >= 0) close(fd);
    return ok;
  };
  EXPECT_TRUE(AsMember([&] {
    AppendTrayLog(QStringLiteral("a member's line"));
    return true;
  }));
  EXPECT_NE(qmtest::ReadText(data / "logs/tray.log").find("a member's line\r\n"), std::string::npos);
  EXPECT_TRUE(AsMember([&] { return write(data / "nas.json", O_TRUNC); }));
  for (const char* folder : {"received", "avatars", "nas", "drivers"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(AsMember([&] { return write(data / folder / "made-by-a-member", O_CREAT | O_EXCL); }));
    struct stat st {};
    ASSERT_EQ(stat((data / folder / "made-by-a-member").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);  // the folder's group, for the other members
  }
  for (const char* name : {"config.json", "install-result.txt", "new-file", "logs/new-file", "logs/tray.log.new"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(AsMember([&] { return write(data / name, O_CREAT | O_TRUNC); }));
    EXPECT_FALSE(AsMember([&] { return rename((data / "logs/tray.log").c_str(), (data / name).c_str()) == 0; }));
  }
  const uid_t outsider = kMember + 1;
  EXPECT_FALSE(AsMember([&] { return write(data / "logs/tray.log", O_APPEND); }, outsider, outsider));
  EXPECT_FALSE(AsMember([&] { return write(data / "received/an-outsider", O_CREAT | O_EXCL); }, outsider, outsider));
}

}  // namespace
