// Received conference files: safe names in the receive folder, exclusive creation, and the record of each
// file being received.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "conference/engine/conf_constants.h"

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
  uint64_t size = 0;       // announced
};

// What became of a begin frame.
enum class FileBeginOutcome {
  Opened,      // receiving
  Completed,   // an empty file: created and complete at once
  NotCreated,  // no free name or the folder refused it; the data is dropped
  SenderBusy,  // the sender already has its limit of files open
  AllBusy,     // all senders together have the limit open
  NoRoom,      // the announced size does not fit the free space left by the files still arriving
};

struct FileBeginResult {
  FileBeginOutcome outcome = FileBeginOutcome::NotCreated;
  FileDataResult completed;  // for Completed: the progress and completion to report
  bool noticeDue = false;    // a refusal the window should say (at most one per sender per interval)
};

// Files being received by one side, keyed (sender id << 32) | file id. Not locked: the owner holds its files
// lock around every call. Open files are limited per sender and in total, so that a member cannot take the
// console's descriptors; the announced sizes of the files still arriving are counted against the free space.
class IncomingFiles {
 public:
  ~IncomingFiles() { CloseAll(); }
  // A new file for the key. An unfinished earlier entry of the same key is closed and its file removed first
  // (the sender began that transfer again).
  FileBeginResult Begin(uint64_t key, const std::string& folder, const std::string& name, uint64_t size);
  // False when there is no entry or its file is not open.
  bool Data(uint64_t key, const uint8_t* data, size_t n, FileDataResult& out);
  // The sender left: its unfinished files are closed and removed. The number removed.
  size_t DropSender(uint8_t sender);
  // Every unfinished file closed; removed from disk too when remove is set.
  void CloseAll(bool remove = false);
  size_t Count() const { return m_files.size(); }
  size_t CountOf(uint8_t sender) const;

 private:
  void Discard(IncomingFile& f, bool remove);
  std::map<uint64_t, IncomingFile> m_files;
  std::map<uint8_t, uint64_t> m_lastNoticeMs;
};

inline uint64_t FileKey(uint8_t sender, uint32_t fileId) { return (uint64_t(sender) << 32) | fileId; }

}  // namespace qmconf
