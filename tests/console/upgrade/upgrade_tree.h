// A temporary machine for the upgrade hand-over: install folder, machine data folder, the user's updates folder
// and temporary folder behind the folder overrides, an installed console (its swap switch is the console's own)
// and service program, and stand-ins for pkexec, systemctl and notify-send that record their calls. The pkexec
// stand-in behaves as pkexec does: it clears the environment, names the user in PKEXEC_UID and runs the program
// as root, here with the test machine's own folders and systemctl (what root decides, never its caller). The
// console programs record who started them.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/update/update_client.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/common/stand_ins_switch.h"

namespace upgradetest {

namespace fs = std::filesystem;

// The user on whose behalf pkexec runs the swap: no process of this machine runs under it.
inline constexpr const char* kUserUid = "65534";

struct UpgradeTree {
  qmtest::TempDir dir{"qm-upgrade"};
  fs::path root, bin, opt, data, local, tmp, marks, rootTmp;

  UpgradeTree() {
    root = dir.path;
    // The user the console is started as walks through the tree to the installed console.
    chmod(root.c_str(), 0755);
    bin = root / "bin";
    opt = root / "opt";
    data = root / "programdata";
    local = root / "local";
    tmp = root / "tmp";
    marks = root / "marks";
    rootTmp = root / "roottmp";
    for (const auto& d : {bin, opt, data, local, tmp, marks, rootTmp}) fs::create_directories(d);
    chmod(marks.c_str(), 0777);
    // The user's own folders: the downloads the root side reads with the user's rights.
    chown(local.c_str(), 65534, 65534);
    setenv("QUELMORA_PROGRAMFILES", opt.c_str(), 1);
    setenv("QUELMORA_PROGRAMDATA", data.c_str(), 1);
    setenv("QUELMORA_LOCALAPPDATA", local.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    fs::copy_file(QM_INSTALLED_CONSOLE, opt / "quelmora", fs::copy_options::overwrite_existing);
    chmod((opt / "quelmora").c_str(), 0755);
    qmtest::WriteText(opt / "quelmora-service", "old service program\n");
    chmod((opt / "quelmora-service").c_str(), 0755);
    WritePkexec(true);
    qmtest::WriteExecutable(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + Log("systemctl") +
                                                   "'\n[ \"$1\" = is-active ] && echo inactive\nexit 0\n");
    qmtest::WriteExecutable(bin / "notify-send", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Log("notify-send") + "'\n");
    setenv("QUELMORA_PROGRAM_PKEXEC", (bin / "pkexec").c_str(), 1);
    setenv("QUELMORA_PROGRAM_SYSTEMCTL", (bin / "systemctl").c_str(), 1);
    setenv("QUELMORA_PROGRAM_NOTIFY_SEND", (bin / "notify-send").c_str(), 1);
  }

  ~UpgradeTree() {
    for (const char* v : {"QUELMORA_PROGRAMFILES", "QUELMORA_PROGRAMDATA", "QUELMORA_LOCALAPPDATA", "TMPDIR",
                          "QUELMORA_PROGRAM_PKEXEC", "QUELMORA_PROGRAM_SYSTEMCTL", "QUELMORA_PROGRAM_NOTIFY_SEND"})
      unsetenv(v);
  }

  std::string Log(const std::string& name) const { return (root / (name + ".calls")).string(); }
  std::string Calls(const std::string& name) const { return qmtest::ReadText(Log(name)); }

  // The installed console as it was before the upgrade.
  std::string OldConsole() const { return qmtest::ReadText(QM_INSTALLED_CONSOLE); }

  // A console program: records its name and the uid it runs as, once started.
  std::string Console(const std::string& name) const {
    return "#!/bin/sh\necho \"" + name + " $(id -u)\" > '" + (marks / "console").string() + "'\n";
  }
  std::string Started() const { return qmtest::ReadText(marks / "console"); }
  bool WaitStarted(int ms = 8000) const {
    return qmtest::WaitFor(ms, [&] { return !Started().empty(); });
  }

  // pkexec runs the program as root for the user kUserUid (accepting), or ends as a dismissed prompt does.
  // `meanwhile` runs first, as what the user does while the prompt is open.
  void WritePkexec(bool accept, const std::string& meanwhile = {}) const {
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Log("pkexec") + "'\n" + meanwhile;
    text += accept ? "exec env -i PKEXEC_UID=" + std::string(kUserUid) + " PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
                         "QUELMORA_TEST_STANDINS='" + qmtest::StandInsSwitchValue() + "' QUELMORA_PROGRAMFILES='" + opt.string() +
                         "' QUELMORA_PROGRAMDATA='" + data.string() + "' QUELMORA_PROGRAM_SYSTEMCTL='" +
                         (bin / "systemctl").string() + "' TMPDIR='" + rootTmp.string() + "' \"$@\"\n"
                   : "exit 126\n";
    qmtest::WriteExecutable(bin / "pkexec", text);
  }

  // A package in the updates folder of the version, with its digest.
  std::string Package(const std::string& version, const std::string& file, const std::string& content,
                      std::string& sha256) const {
    const fs::path folder = local / "Quelmora" / "updates" / version;
    fs::create_directories(folder);
    qmtest::WriteText(folder / file, content);
    for (fs::path p = folder / file; p != local; p = p.parent_path()) chown(p.c_str(), 65534, 65534);
    std::string hex;
    qm::FileSha256Hex((folder / file).string(), hex);
    sha256 = hex;
    return (folder / file).string();
  }

  fs::path Report() const { return data / "Quelmora" / "logs" / "update-result.json"; }
  fs::path UpdatesLog() const { return data / "Quelmora" / "logs" / "updates.log"; }
  fs::path WorkFolder() const { return tmp / ("quelmora-upgrade-" + std::to_string(geteuid())); }
};

// The id of a process that has already ended.
inline pid_t EndedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace upgradetest
