// The server state that the accept thread and the detached sessions share, and one session's thread body.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "desk/desk_server.h"

namespace qm {

struct DeskServer::State {
  DeskServerSettings settings;
  std::atomic<bool> running{false};
  std::atomic<int> listenSocket{-1};
  std::atomic<int> boundPort{0};
  std::atomic<int32_t> sessionCount{0};
  std::mutex lock;  // guards everything below; held only for the map operations
  std::map<std::string, DeskAuthRecord> authRecords;
  std::map<std::string, int> sessionsPerAddress;
  std::map<std::string, uint64_t> knownViewers;  // address -> tick of its last right code
  std::deque<uint64_t> globalFailureTimes;       // wrong codes of the last window, oldest first
  uint64_t globalLockedUntilMs = 0;
  int globalLocks = 0;            // locks under the code of lockCodeSerial
  uint64_t lockCodeSerial = 0;
  std::condition_variable sessionsDone;

  uint64_t Now() const;
  bool Admits(uint32_t address) const;
  bool IsLockedOut(const std::string& address);
  DeskHelloVerdict JudgeHello(const std::string& address, bool rightCode);
  bool IsKnownViewer(const std::string& address);
  void RecordAuthFailure(const std::string& address);
  void ClearAuthFailures(const std::string& address);
  void SessionEnded(const std::string& address);

 private:
  // Both with the lock held.
  bool IsBarred(const std::string& address, uint64_t now) const;
  bool CountFailure(const std::string& address, uint64_t now);
};

// One accepted connection: hello, code check, then pictures out and input in until either side stops.
void RunDeskSession(std::shared_ptr<DeskServer::State> state, int socket, std::string address, uint64_t acceptedMs);

}  // namespace qm
