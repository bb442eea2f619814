// The NAS file routes: request paths resolved beneath the root by the kernel, folder listings, file kinds, MIME
// types, byte ranges and the streaming of files.
#include "services/nas/nas_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "engine/json/json_value.h"
#include "services/nas/nas_constants.h"
#include "services/nas/nas_http.h"
#include "services/nas/nas_page.h"

namespace qm {
namespace {

// Answers the folder and file requests of the NAS site. A request path goes through
// ResolveUnderRoot, which checks and normalises the text, and then through OpenBeneathRoot, where
// the kernel follows it without leaving the root. ServeListing and ServeFile send 403 when either
// step refuses and 404 when the target is missing or of the wrong type. ListDirectory builds the
// sorted entries of a listing; for a file, ParseRangeHeader picks the bytes that StreamFile sends
// after the head.
const char kBadPathJson[] = "{\"ok\":false,\"error\":\"路径不合法\"}";
const char kNoFolderJson[] = "{\"ok\":false,\"error\":\"目录不存在\"}";
const char kNotFolderJson[] = "{\"ok\":false,\"error\":\"不是目录\"}";

// Takes the text after the last dot and lowers A to Z, so "Film.MKV" gives "mkv"; a name without a
// dot, or ending in one, gives an empty string.
std::string LowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Only ASCII letters change; the bytes of multi-byte UTF-8 characters pass through, and the locale
// has no influence.
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Compares byte by byte with ASCII case ignored; when one name is the beginning of the other, the
// shorter comes first. Names that differ only in case count as equal, so std::sort may leave them
// in either order.
bool NameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Leading decimal digits of a range part; a part without them reads as 0. Signs are not numbers here, so a
// negative count can never turn into a range beyond the file. Saturates instead of overflowing.
int64_t RangeNumber(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    // Testing before the multiplication avoids signed overflow: 922337203685477580 followed by the
    // digit 7 is exactly INT64_MAX and still passes, followed by 8 it saturates.
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Returns the descriptor, or -1 with errno set, and adds O_CLOEXEC for its callers. The structure
// is cleared first because the kernel rejects a mode that is set without a creating flag.
long OpenAt2(int dirfd, const char* path, int flags, uint64_t resolve) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// Closes the descriptor at the end of the scope, so early returns need no close of their own. It
// must not be copied, or the same descriptor would be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Sends length bytes of the file from offset. sendfile moves the pages without a copy through user space; where
// the file system cannot do that, 256 KiB pieces are read and sent. sendfile has no MSG_NOSIGNAL, so SIGPIPE is
// blocked on this thread and a pending one taken back: a client that went away must never end the process.
void StreamFile(int socket, int fileFd, int64_t offset, int64_t length) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t oldSet;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  int64_t remaining = length;
  bool copyThroughBuffer = false;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kNasSendPieceBytes)));
    // sendfile advances this copy and leaves the descriptor's own position alone; offset is moved
    // by hand after each successful call.
    off_t at = static_cast<off_t>(offset);
    ssize_t n = sendfile(socket, fileFd, &at, want);
    if (n < 0 && errno == EINTR) continue;
    // The switch to the buffer is made only while nothing has been sent yet; later on the same
    // errors end the loop.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && remaining == length) {
      copyThroughBuffer = true;
      break;
    }
    if (n <= 0) break;  // a failed send, the send time-out, or a file that became shorter
    AddNasSentBytes(static_cast<uint64_t>(n));
    offset += n;
    remaining -= n;
  }
  if (copyThroughBuffer) {
    // aligned_alloc wants a size that is a multiple of the alignment, which 262144 is for 32. When
    // the allocation fails the pointer is null and the loop does not run.
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char*>(std::aligned_alloc(32, kNasFileBufferBytes)), &std::free);
    while (buffer && remaining > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kNasFileBufferBytes)));
      ssize_t n = pread(fileFd, buffer.get(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!NasSendAll(socket, buffer.get(), static_cast<size_t>(n))) break;
      offset += n;
      remaining -= n;
    }
  }
  // The zero time-out makes sigtimedwait poll until no SIGPIPE is pending. This has to happen
  // before the old mask is restored, since a signal still pending would be delivered at that
  // moment.
  struct timespec none = {0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values beyond U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of values
      // below 0x80.
      extra = 1;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + extra and must lie inside the text, so a name cut
    // in the middle of a character is refused.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
      value = (value << 6) | (d & 0x3F);
    }
    // These cases pass the lead byte test: E0 80 80 writes the value 0 in three bytes, and ED A0
    // 80 is the surrogate 0xD800.
    if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Tells whether a name found on disk can be requested again. ListDirectory drops the names that
// fail, so each listed path is one that ResolveUnderRoot maps to itself.
bool IsServableName(const std::string& relative, const std::string& name) {
  // The page sends a listed name back as the text it read, so it must be UTF-8; a backslash would split it.
  if (!IsValidUtf8(name) || name.find('\\') != std::string::npos) return false;
  std::string path = relative.empty() ? name : relative + "/" + name;
  std::string resolved;
  return ResolveUnderRoot(std::string(), path, nullptr, &resolved) && resolved == path;
}

// Works on the text alone and touches no file. Both slashes separate components and empty ones
// vanish, so "/a//b\c" becomes "a/b/c", while "" and "/" give an empty relative path, meaning the
// root. Either output may be null, and neither is written on false.
bool ResolveUnderRoot(const std::string& root, const std::string& path, std::string* full, std::string* relative) {
  // Refuses two dots in a row anywhere, so "a..b" is turned down like "../x". A single "."
  // component passes and is left to the kernel.
  if (path.find("..") != std::string::npos) return false;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;  // NUL and control bytes name nothing a member may reach
  }
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  std::string rel;
  std::string fullPath = root;
  for (const std::string& part : parts) {
    if (!rel.empty()) rel += "/";
    rel += part;
    fullPath += "/";
    fullPath += part;
  }
  if (relative) *relative = rel;
  if (full) *full = fullPath;
  return true;
}

// On Ok the caller owns the descriptor and must close it; otherwise it is -1. The flags decide
// whether the target is only looked at (O_PATH) or opened for reading.
NasOpenResult OpenBeneathRoot(const std::string& root, const std::string& relative, int flags, int* fd) {
  *fd = -1;
  // A link in the root's own path is followed here; the confinement starts at the descriptor this
  // open yields.
  int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return NasOpenResult::Missing;
  FdCloser rootCloser{rootFd};
  // The kernel answers an empty path with ENOENT, so the root itself is asked for as ".".
  const char* target = relative.empty() ? "." : relative.c_str();
  for (int attempt = 0; attempt < 4; ++attempt) {
    // RESOLVE_BENEATH refuses absolute links and steps above rootFd; RESOLVE_NO_MAGICLINKS refuses
    // links of the /proc kind, which jump straight to an object.
    long r = OpenAt2(rootFd, target, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (r >= 0) {
      *fd = static_cast<int>(r);
      return NasOpenResult::Ok;
    }
    int err = errno;
    if (err == EAGAIN || err == EINTR) continue;  // a concurrent rename under the root: resolve again
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG) return NasOpenResult::Missing;
    // EXDEV and ELOOP are links out of the root; anything else (ENOSYS on a kernel without openat2 included)
    // fails closed as well.
    return NasOpenResult::Escapes;
  }
  // Reached after four attempts that each met a rename or a signal; the limit keeps constant
  // renaming from holding the thread here.
  return NasOpenResult::Escapes;
}

// Appends folders first, then files, each in NameLess order. False means that the folder could not
// be opened; a single entry that fails a check is just left out.
bool ListDirectory(const std::string& root, const std::string& relative, std::vector<NasListingEntry>* entries) {
  int dirFd = -1;
  if (OpenBeneathRoot(root, relative, O_RDONLY | O_DIRECTORY, &dirFd) != NasOpenResult::Ok) return false;
  // On success the stream takes over dirFd and closedir closes it, so a separate close belongs
  // only to the failure branch.
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return false;
  }
  std::vector<NasListingEntry> found;
  while (struct dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!IsServableName(relative, name)) continue;
    struct stat st;
    // Looks at the entry itself, so that a link is noticed and resolved through OpenBeneathRoot
    // instead of being followed here without regard to the root.
    if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is shown as what it leads to, and only when that lies beneath the root.
      int target = -1;
      std::string linkRel = relative.empty() ? name : relative + "/" + name;
      if (OpenBeneathRoot(root, linkRel, O_PATH, &target) != NasOpenResult::Ok) continue;
      // From here st describes the target, so type, size and time are the target's while the name
      // stays the link's.
      int rc = fstat(target, &st);
      close(target);
      if (rc != 0) continue;
    }
    NasListingEntry entry;
    entry.isDir = S_ISDIR(st.st_mode);
    // Only folders are hidden by a leading dot; a file such as ".notes.txt" is still listed.
    if (entry.isDir && name[0] == '.') continue;
    entry.name = name;
    entry.size = entry.isDir ? 0 : static_cast<int64_t>(st.st_size);
    entry.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    entry.kind = entry.isDir ? "dir" : FileKind(name);
    found.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const NasListingEntry& a, const NasListingEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return NameLess(a.name, b.name);
  });
  for (NasListingEntry& e : found) entries->push_back(std::move(e));
  return true;
}

// Goes by the extension and never reads the content. The lists must stay in lower case, because
// LowerExtension has already lowered the name's part.
std::string FileKind(const std::string& name) {
  static const char* const kVideo[] = {"mp4", "mkv", "webm", "mov", "m4v", "avi", "flv", "ts", "mpg", "mpeg",
                                       "3gp", "wmv"};
  static const char* const kAudio[] = {"mp3", "flac", "wav", "aac", "m4a", "ogg", "opus", "wma", "ape"};
  static const char* const kImage[] = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "avif"};
  static const char* const kText[] = {"txt", "md", "log", "json", "ini"};
  static const char* const kPdf[] = {"pdf"};
  static const char* const kArchive[] = {"zip", "rar", "7z", "tar", "gz"};
  std::string ext = LowerExtension(name);
  if (ext.empty()) return "file";
  auto in = [&ext](const auto& list) {
    for (const char* e : list) {
      if (ext == e) return true;
    }
    return false;
  };
  if (in(kVideo)) return "video";
  if (in(kAudio)) return "audio";
  if (in(kImage)) return "image";
  if (in(kText)) return "text";
  if (in(kPdf)) return "pdf";
  if (in(kArchive)) return "archive";
  return "file";
}

// The table is built once, on the first call, and only read afterwards, so connection threads can
// share it. An extension that FileKind knows but this table lacks, such as "avi" or "log", is sent
// as application/octet-stream.
std::string MimeType(const std::string& name) {
  static const std::unordered_map<std::string, std::string> kTable = {
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"ts", "video/mp2t"},
      {"3gp", "video/3gpp"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wma", "audio/x-ms-wma"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"avif", "image/avif"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"tar", "application/x-tar"},
  };
  auto it = kTable.find(LowerExtension(name));
  return it == kTable.end() ? "application/octet-stream" : it->second;
}

// Expects the request head already in lower case. When there is no range it can use, the result
// spans the whole file with partial unset, and ServeFile answers 200 instead of 206.
NasByteRange ParseRangeHeader(const std::string& lowerHead, int64_t size) {
  NasByteRange range;
  range.end = size > 0 ? size - 1 : 0;
  // The header name must open a line: "if-range: " or "content-range: " are other headers.
  static const char kName[] = "range: ";
  size_t at = std::string::npos;
  if (lowerHead.compare(0, sizeof kName - 1, kName) == 0) {
    at = 0;
  } else {
    size_t p = lowerHead.find(std::string("\r\n") + kName);
    if (p != std::string::npos) at = p + 2;
  }
  if (at == std::string::npos || size <= 0) return range;
  // sizeof counts the terminating NUL, hence the 1 taken off: the value starts 7 bytes after the
  // name.
  size_t valueStart = at + sizeof kName - 1;
  size_t valueEnd = lowerHead.find("\r\n", valueStart);
  std::string value = lowerHead.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                                  : valueEnd - valueStart);
  if (value.compare(0, 6, "bytes=") != 0) return range;
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return range;
  std::string firstText = spec.substr(0, dash);
  // For "0-9,20-29" this is "9,20-29"; RangeNumber stops at the comma, so only the first of
  // several ranges is served.
  std::string lastText = spec.substr(dash + 1);
  bool hasFirst = !firstText.empty();
  bool hasLast = !lastText.empty();
  int64_t first = RangeNumber(firstText);
  int64_t last = RangeNumber(lastText);
  if (hasFirst && hasLast) {
    if (last >= first && last < size) {
      range.start = first;
      range.end = last;
      range.partial = true;
    }
  } else if (hasFirst) {
    if (first < size) {
      range.start = first;
      range.end = size - 1;
      range.partial = true;
    }
  } else if (hasLast && last != 0) {
    // A lone last number counts from the end: of 1000 bytes, "bytes=-100" selects 900 to 999, and
    // "bytes=-5000" is limited to 0 to 999.
    int64_t count = std::min(last, size);
    range.start = size - count;
    range.end = size - 1;
    range.partial = true;
  }
  return range;
}

// Sends one response on every way out. The type is checked through a short-lived O_PATH
// descriptor, and ListDirectory then opens the folder again by its path.
void ServeListing(int socket, const NasSite& site, const std::string& path) {
  std::string full;
  std::string relative;
  if (!ResolveUnderRoot(site.root, path, &full, &relative)) {
    SendHttpResponse(socket, 403, "Forbidden", "application/json", kBadPathJson);
    return;
  }
  int fd = -1;
  NasOpenResult opened = OpenBeneathRoot(site.root, relative, O_PATH, &fd);
  if (opened == NasOpenResult::Escapes) {
    SendHttpResponse(socket, 403, "Forbidden", "application/json", kBadPathJson);
    return;
  }
  struct stat st;
  // The order of the tests keeps fstat off a descriptor of -1, and st is read only after readable
  // has been checked.
  bool readable = opened == NasOpenResult::Ok && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  if (!readable) {
    SendHttpResponse(socket, 404, "Not Found", "application/json", kNoFolderJson);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    SendHttpResponse(socket, 404, "Not Found", "application/json", kNotFolderJson);
    return;
  }
  std::vector<NasListingEntry> entries;
  ListDirectory(site.root, relative, &entries);  // a folder that cannot be enumerated lists as empty
  JsonValue doc = JsonValue::MakeObject();
  doc.SetBool("ok", true);
  doc.SetString("path", relative);
  JsonValue items = JsonValue::MakeArray();
  for (const NasListingEntry& e : entries) {
    JsonValue item = JsonValue::MakeObject();
    item.SetString("n", e.name);
    item.SetBool("d", e.isDir);
    item.SetNumber("s", e.size);
    item.SetNumber("t", e.mtime);
    item.SetString("k", e.kind);
    items.Push(item);
  }
  doc.Set("items", items);
  SendHttpResponse(socket, 200, "OK", "application/json; charset=utf-8", doc.Dump());
}

// Settles every refusal before the first byte of the head goes out, because afterwards no other
// status can be sent and a failure can only cut the body short.
void ServeFile(int socket, const NasSite& site, const std::string& path, const std::string& lowerHead,
               bool attachment) {
  std::string full;
  std::string relative;
  if (!ResolveUnderRoot(site.root, path, &full, &relative)) {
    SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "路径不合法");
    return;
  }
  // First look at what the path names without opening it for reading (a FIFO or device would block or act).
  int pathFd = -1;
  NasOpenResult opened = OpenBeneathRoot(site.root, relative, O_PATH, &pathFd);
  if (opened == NasOpenResult::Escapes) {
    SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "路径不合法");
    return;
  }
  struct stat st;
  bool isFile = opened == NasOpenResult::Ok && fstat(pathFd, &st) == 0 && S_ISREG(st.st_mode);
  if (pathFd >= 0) close(pathFd);
  // The file is opened before the head goes out, so that a file that cannot be read is answered as missing
  // instead of with a head whose length the body never reaches.
  int fileFd = -1;
  struct stat fst;
  if (isFile) {
    // O_NONBLOCK keeps this open from waiting should a FIFO have taken the file's place since the
    // first look, and O_NOCTTY keeps a terminal from becoming the controlling one.
    opened = OpenBeneathRoot(site.root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, &fileFd);
    if (opened == NasOpenResult::Escapes) {
      SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "路径不合法");
      return;
    }
    // Device and inode must match the first look, so a path that was swapped between the two opens
    // is answered with 404.
    isFile = opened == NasOpenResult::Ok && fstat(fileFd, &fst) == 0 && S_ISREG(fst.st_mode) &&
             fst.st_dev == st.st_dev && fst.st_ino == st.st_ino;
  }
  FdCloser fileCloser{fileFd};
  if (!isFile) {
    SendHttpResponse(socket, 404, "Not Found", "text/plain; charset=utf-8", "文件不存在");
    return;
  }
  size_t slash = relative.rfind('/');
  std::string base = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // Taken from the opened descriptor; it fixes both the range and the announced length, so bytes
  // appended later are not sent.
  int64_t size = static_cast<int64_t>(fst.st_size);
  NasByteRange range = ParseRangeHeader(lowerHead, size);
  // range.end is 0 for an empty file as well as for one of a single byte, so the size has to
  // decide.
  int64_t length = size > 0 ? range.end - range.start + 1 : 0;

  std::string head;
  head.reserve(512);
  head += range.partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Server: Quelmora-NAS\r\n";
  head += "Date: " + HttpDate() + "\r\n";
  head += "Content-Type: " + MimeType(base) + "\r\n";
  head += "Accept-Ranges: bytes\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (range.partial) {
    head += "Content-Range: bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
            std::to_string(size) + "\r\n";
  }
  // The filename* form carries percent-encoded UTF-8, which lets names outside ASCII reach the
  // browser.
  if (attachment) head += "Content-Disposition: attachment; filename*=UTF-8''" + UrlEncode(base) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!NasSendAll(socket, head.data(), head.size())) return;

  StreamFile(socket, fileFd, range.start, length);
  // Counts the request even when the client left during the body; error answers and a head that
  // could not be sent return earlier.
  AddNasHit();
}

}  // namespace qm
