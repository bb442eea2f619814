// Resource lookup and extraction, and the TUN/TAP device check that replaces the driver files.
#include "backend/installer/installer_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/known_folders.h"
#include "platform/tap_device.h"

namespace installer {

const EmbeddedResource* FindEmbeddedResource(int id) {
  size_t count = 0;
  const EmbeddedResource* table = EmbeddedResources(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].id == id) return table[i].size > 0 ? &table[i] : nullptr;
  }
  return nullptr;
}

bool ExtractResourceToFile(int id, const std::string& path) {
  const EmbeddedResource* res = FindEmbeddedResource(id);
  if (!res) return false;
  // Always created anew: the old file goes first, so a link of that name is removed rather than written through.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < res->size) {
    ssize_t n = write(fd, res->data + done, res->size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool closed = close(fd) == 0;
  return done == res->size && closed;
}

bool ResourceFileIsCurrent(int id, const std::string& path) {
  const EmbeddedResource* res = FindEmbeddedResource(id);
  if (!res) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return static_cast<size_t>(st.st_size) == res->size;
}

bool ExtractDriverFiles(const std::string&) {
  int error = 0;
  return platform::ProbeTapDriver(&error) != platform::TapOpenStatus::NoDriver;
}

bool RefreshDriverFolder() { return ExtractDriverFiles((platform::ProgramDataQuelmoraDir() / "drivers").string()); }

}  // namespace installer
