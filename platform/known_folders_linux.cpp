// Known folders from the XDG variables, each overridable by one environment variable.
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::filesystem::path XdgOr(const char* var, const char* homeRelative) {
  if (const char* v = NonEmptyEnv(var)) return v;
  return HomeDir() / homeRelative;
}

}  // namespace

std::filesystem::path HomeDir() {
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
