// Each line opens, appends and closes the file, so an elevated copy and the console can write at the same time.
// The file is written in place, never renamed: the console users may append to it, only root may change the
// names in its folder.
#include "console/app/tray_log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "console/app/user_files.h"
#include "platform/clock.h"
#include "platform/known_folders.h"
#include "platform/root_append.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTrayLineMax = 1023;  // characters of one formatted line

// The machine folder, else the per-user state folder; second = the folder is the user's.
std::pair<fs::path, bool> TrayLogFolder() {
  fs::path machine = platform::ProgramDataQuelmoraDir();
  std::error_code ec;
  if (fs::is_directory(machine, ec)) return {machine, false};
  fs::create_directories(machine, ec);
  if (fs::is_directory(machine, ec)) return {machine, false};
  return {platform::StateQuelmoraDir(), true};
}

// The group of the machine's console users, or -1 when there is none.
gid_t ConsoleGroup() {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r("quelmora", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return static_cast<gid_t>(-1);
  }
  return found->gr_gid;
}

}  // namespace

fs::path TrayLogPath() { return TrayLogFolder().first / "logs" / "tray.log"; }

void AppendTrayLog(const QString& text) {
  const platform::LocalTime t = platform::NowLocal();
  QString line = QString::asprintf("[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day, t.hour, t.minute,
                                   t.second) +
                 text + QStringLiteral("\r\n");
  if (line.size() > kTrayLineMax) line.truncate(kTrayLineMax);
  const QByteArray bytes = line.toUtf8();
  if (bytes.isEmpty()) return;

  MachineFileIdentity machine;  // the machine folder is root's, also for an elevated copy acting as the user
  auto [folder, usersOwn] = TrayLogFolder();
  const fs::path logs = folder / "logs";
  int fd = -1;
  if (usersOwn) {
    UserFileIdentity identity;
    if (!EnsureUserFolder(folder) || !EnsureUserFolder(logs)) return;
    fd = open((logs / "tray.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else if (platform::FileIdentityIsRoot()) {
    // The installer makes the file root's and the console users' group's; one made here is the same.
    const gid_t group = ConsoleGroup();
    fd = platform::OpenForAppend(logs, "tray.log", group == static_cast<gid_t>(-1) ? 0644 : 0660, group, true);
  } else {
    fd = platform::OpenForAppend(logs, "tray.log", 0664, static_cast<gid_t>(-1), true);
  }
  if (fd < 0) return;
  ssize_t ignored = write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
  (void)ignored;
  close(fd);
}
