// EngineLog and its sink, the occurrence thinning rule, and the marker-gated diagnostic file.
#include "engine/base/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/known_folders.h"
#include "platform/root_append.h"

namespace qm {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
LogSinkCallback g_sink = nullptr;
void* g_sinkUser = nullptr;
HostLogCallback g_host = nullptr;
void* g_hostUser = nullptr;

enum class DiagState { Undecided, Off, On };
std::atomic<DiagState> g_diagState{DiagState::Undecided};
// Written once by the lookup before the state becomes On; only read afterwards.
std::filesystem::path g_diagFolder;
std::mutex g_diagLookupMutex;

// The machine folder is writable by a group, and the engine may run as root: only a regular marker file of root's
// or of this process's own user switches the log on, and no link is followed.
bool MarkerTrusted(const std::filesystem::path& marker) {
  int fd = open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
  close(fd);
  return ok;
}

void DiagLookup() {
  std::lock_guard<std::mutex> lock(g_diagLookupMutex);
  if (g_diagState.load() != DiagState::Undecided) return;
  const std::filesystem::path folders[] = {platform::AppDataDir() / "Quelmora",
                                           platform::ProgramDataQuelmoraDir()};
  for (const auto& folder : folders) {
    std::string dir = folder.string();
    if (dir.empty() || dir.size() > 511 + 9) continue;
    if (MarkerTrusted(folder / "diag.on")) {
      g_diagFolder = folder;
      g_diagState.store(DiagState::On);
      return;
    }
  }
  g_diagState.store(DiagState::Off);
}

}  // namespace

void EngineLog(LogLevel level, const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, 2047, format, ap);
  va_end(ap);
  if (n < 0) line[0] = '\0';
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (g_sink) g_sink(static_cast<uint32_t>(level), line, g_sinkUser);
}

void SetLogSink(LogSinkCallback callback, void* user) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  g_sink = callback;
  g_sinkUser = user;
}

void InstallLogForwarder() { SetLogSink(&ForwardEngineLog, nullptr); }

void SetHostLogCallback(HostLogCallback callback, void* user) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  g_host = callback;
  g_hostUser = user;
  g_sink = &ForwardEngineLog;
  g_sinkUser = nullptr;
}

// Called with the sink mutex held (from EngineLog), which also guards the host pair.
void ForwardEngineLog(uint32_t level, const char* text, void*) {
  if (g_host) g_host(static_cast<int>(level), text, g_hostUser);
}

bool ShouldLogOccurrence(uint32_t count) { return count <= 400 || count % 500 == 0; }

bool DiagLogEnabled() {
  if (g_diagState.load() == DiagState::Undecided) DiagLookup();
  return g_diagState.load() == DiagState::On;
}

void DiagLog(const char* format, ...) {
  if (!DiagLogEnabled()) return;
  char message[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n < 0) message[0] = '\0';
  platform::LocalTime t = platform::NowLocal();
  char line[1100];
  int len = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d [%lu] %s\n", t.hour, t.minute, t.second,
                          t.millisecond, static_cast<unsigned long>(getpid()), message);
  if (len < 0) return;
  if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
  // A regular file only, never through a link; as root only inside folders nobody else can change.
  int fd = platform::OpenForAppend(g_diagFolder, "relay-diag.log", 0644, static_cast<gid_t>(-1), false);
  if (fd < 0) return;  // the line is lost silently
  ssize_t ignored = write(fd, line, static_cast<size_t>(len));
  (void)ignored;
  close(fd);
}

}  // namespace qm
