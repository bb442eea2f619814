// Received conference files: safe names in the receive folder, exclusive creation, and the record of each
// file being received.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace qmconf {

// The stored name of a received name: the characters " * / : < > ? \ | and control bytes become "_", leading
// dots become "_" (so "." and ".." name nothing special and nothing is hidden), invalid UTF-8 is replaced, at
// most 255 bytes (the extension kept); an empty name becomes "未命名".
std::string ConfSafeFileName(const std::string& name);
// The receive folder: the given one, or "Quelmora" in the user's documents when it is empty.
std::string ConfReceiveFolder(const std::string& folder);
// The first path in the folder (made with its parents) at which nothing exists: the safe name, then
// "stem (n).ext" for n = 2..999. Empty when all are taken.
std::string ConfReceivePath(const std::string& folder, const std::string& name);
// Creates the file for a received name with O_CREAT|O_EXCL|O_NOFOLLOW, trying the same candidates in order so
// that no existing file is ever opened or replaced. The descriptor, or -1 (nothing free or not creatable).
int ConfCreateReceiveFile(const std::string& folder, const std::string& name, std::string& path);

struct IncomingFile {
  std::string path;
  int fd = -1;             // -1 when the file could not be created
  uint64_t size = 0;       // announced
  uint64_t received = 0;   // stored, never beyond the announced size
  int32_t lastPercent = -1;
};

// What one data frame did to its file.
struct FileDataResult {
  bool report = false;     // a progress event is due
  int32_t percent = 0;
  bool done = false;       // the file is complete (closed and forgotten)
  std::string path;
  std::string fileName;
};

// Files being received by one side, keyed (sender id << 32) | file id. Not locked: the owner holds its files
// lock around every call.
class IncomingFiles {
 public:
  ~IncomingFiles() { CloseAll(); }
  // A new file for the key; an earlier entry of the same key is closed first. A file larger than the free space
  // of the folder is not created (its data is then dropped).
  void Begin(uint64_t key, const std::string& folder, const std::string& name, uint64_t size);
  // False when there is no entry or its file is not open.
  bool Data(uint64_t key, const uint8_t* data, size_t n, FileDataResult& out);
  void CloseAll();
  size_t Count() const { return m_files.size(); }

 private:
  std::map<uint64_t, IncomingFile> m_files;
};

inline uint64_t FileKey(uint8_t sender, uint32_t fileId) { return (uint64_t(sender) << 32) | fileId; }

}  // namespace qmconf
