// Known folders from the XDG variables, each overridable by one environment variable.
#include "platform/known_folders.h"

#include "platform/privilege.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::atomic<bool> g_refuseOverrides{false};

// One of the folder overrides, unless this process refuses them (a privileged one does, but for the test switch).
const char* Override(const char* name) {
  if (g_refuseOverrides.load() && !TestStandInsEnabled()) return nullptr;
  return OverrideVariable(name);
}

std::optional<std::string> HomeOfUid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The home of the user who started this elevated copy through pkexec. pkexec leaves HOME and the XDG variables
// of root, so the user's folders come from PKEXEC_UID; only a process that runs as root reads it.
std::optional<std::string> ElevatingUserHome() {
  if (geteuid() != 0) return std::nullopt;
  const char* v = NonEmptyEnv("PKEXEC_UID");
  if (!v || *v < '0' || *v > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long uid = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || uid >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return HomeOfUid(static_cast<uid_t>(uid));
}

std::filesystem::path XdgOr(const char* var, const char* homeRelative) {
  if (std::optional<std::string> home = ElevatingUserHome()) return std::filesystem::path(*home) / homeRelative;
  if (const char* v = NonEmptyEnv(var)) return v;
  return HomeDir() / homeRelative;
}

}  // namespace

std::filesystem::path HomeDir() {
  if (std::optional<std::string> home = ElevatingUserHome()) return *home;
  if (const char* h = NonEmptyEnv("HOME")) return h;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path AppDataDir() {
  if (const char* v = Override("QUELMORA_APPDATA")) return v;
  return XdgOr("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path LocalAppDataDir() {
  if (const char* v = Override("QUELMORA_LOCALAPPDATA")) return v;
  return XdgOr("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path ProgramDataDir() {
  if (const char* v = Override("QUELMORA_PROGRAMDATA")) return v;
  return "/var/lib";
}

std::filesystem::path ProgramDataQuelmoraDir() {
  if (const char* v = Override("QUELMORA_PROGRAMDATA")) return std::filesystem::path(v) / "Quelmora";
  return "/var/lib/quelmora";
}

std::filesystem::path StateQuelmoraDir() { return XdgOr("XDG_STATE_HOME", ".local/state") / "Quelmora"; }

std::filesystem::path TempDir() {
  if (const char* v = Override("TMPDIR")) return v;
  return "/tmp";
}

std::filesystem::path ProgramFilesDir() {
  if (const char* v = Override("QUELMORA_PROGRAMFILES")) return v;
  return "/opt/quelmora";
}

void RefuseFolderOverridesUnlessTesting() { g_refuseOverrides = true; }

std::filesystem::path DocumentsDir() { return XdgOr("XDG_DOCUMENTS_DIR", "Documents"); }

bool MakePrivateFolders(const std::filesystem::path& folder) {
  // The missing levels, nearest first; existing ones are left as they are, whatever their mode.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (std::filesystem::path p = folder.lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (p.filename().empty()) p = p.parent_path();  // a trailing slash
    if (p.empty() || lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
