// Known folders from the XDG variables, each overridable by one environment variable.
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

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
  if (const char* v = NonEmptyEnv("QUELMORA_APPDATA")) return v;
  return XdgOr("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path LocalAppDataDir() {
  if (const char* v = NonEmptyEnv("QUELMORA_LOCALAPPDATA")) return v;
  return XdgOr("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path ProgramDataDir() {
  if (const char* v = NonEmptyEnv("QUELMORA_PROGRAMDATA")) return v;
  return "/var/lib";
}

std::filesystem::path ProgramDataQuelmoraDir() {
  if (const char* v = NonEmptyEnv("QUELMORA_PROGRAMDATA")) return std::filesystem::path(v) / "Quelmora";
  return "/var/lib/quelmora";
}

std::filesystem::path StateQuelmoraDir() { return XdgOr("XDG_STATE_HOME", ".local/state") / "Quelmora"; }

std::filesystem::path TempDir() {
  if (const char* v = NonEmptyEnv("TMPDIR")) return v;
  return "/tmp";
}

std::filesystem::path ProgramFilesDir() {
  if (const char* v = NonEmptyEnv("QUELMORA_PROGRAMFILES")) return v;
  return "/opt/quelmora";
}

std::filesystem::path DocumentsDir() { return XdgOr("XDG_DOCUMENTS_DIR", "Documents"); }

}  // namespace platform
