// Received conference files: safe names, exclusive creation in the receive folder, bounded writing.
#include "conference/engine/received_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "conference/engine/conf_protocol.h"
#include "platform/known_folders.h"

namespace qmconf {

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxKeptExtension = 32;

// Splits at the last dot that has something before it.
void SplitName(const std::string& name, std::string& stem, std::string& ext) {
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  } else {
    stem = name;
    ext.clear();
  }
}

// stem + suffix + ext cut to 255 bytes, the stem giving way first.
std::string FitName(const std::string& stem, const std::string& suffix, const std::string& ext) {
  std::string e = ext.size() <= kMaxKeptExtension ? ext : std::string();
  size_t room = kMaxNameBytes - suffix.size() - e.size();
  std::string s = CutUtf8(stem, room);
  if (s.empty() && e.empty()) s.push_back('_');
  return s + suffix + e;
}

std::string Candidate(const std::string& safe, int n) {
  if (n < 2) return safe;
  std::string stem, ext;
  SplitName(safe, stem, ext);
  char suffix[16];
  snprintf(suffix, sizeof suffix, " (%d)", n);
  return FitName(stem, suffix, ext);
}

}  // namespace

std::string ConfSafeFileName(const std::string& name) {
  std::string valid = SanitizeUtf8(name);
  std::string out;
  out.reserve(valid.size());
  bool leading = true;
  for (char ch : valid) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool bad = c < 0x20 || c == 0x7F || ch == '"' || ch == '*' || ch == '/' || ch == ':' || ch == '<' || ch == '>' ||
               ch == '?' || ch == '\\' || ch == '|';
    if (leading && ch == '.') bad = true;
    if (ch != '.') leading = false;
    out.push_back(bad ? '_' : ch);
  }
  if (out.empty()) return "未命名";
  if (out.size() > kMaxNameBytes) {
    std::string stem, ext;
    SplitName(out, stem, ext);
    out = FitName(stem, "", ext);
  }
  return out;
}

std::string ConfReceiveFolder(const std::string& folder) {
  if (!folder.empty()) return folder;
  return (platform::DocumentsDir() / "Quelmora").string();
}

namespace {

// Calls take(path) for the name and then its numbered variants in the folder (made first) until it returns true;
// the path it stopped at, or empty.
template <typename Take>
std::string FirstCandidate(const std::string& folder, const std::string& name, Take take) {
  std::filesystem::path dir = ConfReceiveFolder(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string safe = ConfSafeFileName(name);
  // n = 1 is the name itself; the numbered variants run from 2.
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path p = dir / Candidate(safe, n);
    int verdict = take(p);
    if (verdict > 0) return p.string();
    if (verdict < 0) break;
  }
  return std::string();
}

}  // namespace

std::string ConfReceivePath(const std::string& folder, const std::string& name) {
  return FirstCandidate(folder, name, [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) ? 0 : 1;
  });
}

int ConfCreateReceiveFile(const std::string& folder, const std::string& name, std::string& path) {
  int fd = -1;
  path = FirstCandidate(folder, name, [&fd](const std::filesystem::path& p) {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return 1;
    return errno == EEXIST || errno == ELOOP ? 0 : -1;  // taken: the next name; anything else: give up
  });
  return path.empty() ? -1 : fd;
}

namespace {

// Removes the file at path only while it is still the one open on fd (nobody swapped the name meanwhile).
void RemoveOwnFile(const std::string& path, int fd) {
  struct stat open {}, named {};
  if (path.empty() || fd < 0 || ::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return;
  if (open.st_dev == named.st_dev && open.st_ino == named.st_ino) ::unlink(path.c_str());
}

uint8_t SenderOf(uint64_t key) { return uint8_t(key >> 32); }

}  // namespace

void IncomingFiles::Discard(IncomingFile& f, bool remove) {
  if (f.fd < 0) return;
  if (remove) RemoveOwnFile(f.path, f.fd);
  ::close(f.fd);
  f.fd = -1;
}

size_t IncomingFiles::CountOf(uint8_t sender) const {
  size_t n = 0;
  for (const auto& [key, f] : m_files)
    if (SenderOf(key) == sender) ++n;
  return n;
}

FileBeginResult IncomingFiles::Begin(uint64_t key, const std::string& folder, const std::string& name,
                                     uint64_t size) {
  FileBeginResult out;
  auto it = m_files.find(key);
  if (it != m_files.end()) {
    Discard(it->second, true);
    m_files.erase(it);
  }
  uint8_t sender = SenderOf(key);
  auto refuse = [&](FileBeginOutcome why) {
    out.outcome = why;
    uint64_t now = MonotonicMs();
    auto last = m_lastNoticeMs.find(sender);
    if (last == m_lastNoticeMs.end() || now - last->second >= kFileRefusalNoticeMs) {
      m_lastNoticeMs[sender] = now;
      out.noticeDue = true;
    }
    return out;
  };
  if (CountOf(sender) >= kOpenFilesPerSender) return refuse(FileBeginOutcome::SenderBusy);
  if (m_files.size() >= kOpenFilesTotal) return refuse(FileBeginOutcome::AllBusy);
  std::string dir = ConfReceiveFolder(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Room for this file after the rest of every file still arriving.
  uint64_t pending = 0;
  for (const auto& [k, f] : m_files) pending += f.size - f.received;
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    uint64_t free = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    if (pending > free || size > free - pending) return refuse(FileBeginOutcome::NoRoom);
  }
  IncomingFile f;
  f.size = size;
  f.fd = ConfCreateReceiveFile(dir, name, f.path);
  if (f.fd < 0) {
    out.outcome = FileBeginOutcome::NotCreated;
    return out;
  }
  if (size == 0) {
    // Nothing will follow: the senders send no data frame for an empty file.
    ::close(f.fd);
    out.outcome = FileBeginOutcome::Completed;
    out.completed.report = true;
    out.completed.percent = 100;
    out.completed.done = true;
    out.completed.path = f.path;
    out.completed.fileName = std::filesystem::path(f.path).filename().string();
    return out;
  }
  m_files[key] = std::move(f);
  out.outcome = FileBeginOutcome::Opened;
  return out;
}

bool IncomingFiles::Data(uint64_t key, const uint8_t* data, size_t n, FileDataResult& out) {
  auto it = m_files.find(key);
  if (it == m_files.end() || it->second.fd < 0) return false;
  IncomingFile& f = it->second;
  // Nothing beyond the announced size is stored.
  uint64_t room = f.size - f.received;
  size_t take = n < room ? n : size_t(room);
  size_t done = 0;
  while (done < take) {
    ssize_t w = ::write(f.fd, data + done, take - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  f.received += done;
  if (done < take) {
    // A failed write (disk full, say) ends the file; what was written stays, and its descriptor is free again.
    ::close(f.fd);
    m_files.erase(it);
    return false;
  }
  int32_t percent = f.size > 0 ? int32_t(f.received * 100 / f.size) : 100;
  int32_t lastTens = f.lastPercent < 0 ? 0 : f.lastPercent / 10;
  out = FileDataResult{};
  out.path = f.path;
  out.fileName = std::filesystem::path(f.path).filename().string();
  out.size = f.size;
  if (percent / 10 != lastTens || percent >= 100) {
    f.lastPercent = percent;
    out.report = true;
    out.percent = percent;
  }
  if (percent >= 100) {
    ::close(f.fd);
    m_files.erase(it);
    out.done = true;
  }
  return true;
}

size_t IncomingFiles::DropSender(uint8_t sender) {
  size_t n = 0;
  for (auto it = m_files.begin(); it != m_files.end();) {
    if (SenderOf(it->first) != sender) {
      ++it;
      continue;
    }
    Discard(it->second, true);
    it = m_files.erase(it);
    ++n;
  }
  m_lastNoticeMs.erase(sender);
  return n;
}

void IncomingFiles::CloseAll(bool remove) {
  for (auto& [key, f] : m_files) Discard(f, remove);
  m_files.clear();
  m_lastNoticeMs.clear();
}

}  // namespace qmconf
