// File sending into conference queues.
#include "conference/engine/file_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "conference/engine/conf_constants.h"

namespace qmconf {

// Reads a regular file once and copies each chunk to every live queue, announcing name and length
// first. Full queues are polled with short sleeps, so one slow recipient delays the rest, and a
// dead queue ends its own wait. StartFileSender runs this on a detached thread, where the shared
// pointers keep the queues alive.
bool SendFileToQueues(const std::string& path, uint8_t senderId, std::vector<std::shared_ptr<SendQueue>> queues) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  uint64_t length = uint64_t(st.st_size);
  uint32_t fileId = TickCount32();
  std::string name = std::filesystem::path(path).filename().string();
  Bytes begin = BuildFileBeginPayload(senderId, fileId, length, name);
  // Retried until accepted, because receivers drop data for a file not yet announced.
  for (auto& q : queues)
    while (q->IsAlive() && !q->Enqueue(ConfMsgType::FileBegin, begin))
      std::this_thread::sleep_for(std::chrono::milliseconds(kFileWaitMs));
  std::vector<uint8_t> chunk(kFileChunkBytes);
  uint64_t sent = 0;
  for (uint32_t index = 0; sent < length && !queues.empty(); ++index) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Nothing beyond the announced length: the receivers stop there.
    size_t take = size_t(std::min<uint64_t>(uint64_t(n), length - sent));
    sent += take;
    Bytes payload = BuildFileDataPayload(senderId, fileId, index, chunk.data(), take);
    for (auto it = queues.begin(); it != queues.end();) {
      SendQueue& q = **it;
      while (q.IsAlive() && q.QueuedCount() > kFileChunkMaxQueued)
        std::this_thread::sleep_for(std::chrono::milliseconds(kFileWaitMs));
      while (q.IsAlive() && !q.Enqueue(ConfMsgType::FileData, payload))
        std::this_thread::sleep_for(std::chrono::milliseconds(kFileWaitMs));
      if (!q.IsAlive()) {
        it = queues.erase(it);
        continue;
      }
      ++it;
    }
  }
  ::close(fd);
  return true;
}

// The lambda is mutable so that its captured queues can be moved on; the result is not reported to
// the caller.
void StartFileSender(const std::string& path, uint8_t senderId, std::vector<std::shared_ptr<SendQueue>> queues) {
  std::thread([path, senderId, queues = std::move(queues)]() mutable {
    SendFileToQueues(path, senderId, std::move(queues));
  }).detach();
}

}  // namespace qmconf
