// Who may reach a conference host: the code made from the system's random source, and the per-address count
// of wrong codes with its lock-out.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qmconf {

// A conference code of `digits` decimal digits, uniform, from the system's random source. Empty when the
// random source fails.
std::string MakeConferenceCode(int digits = 4);

// Wrong codes per peer address: the fifth wrong code from one address, each at most ten minutes after the one
// before, locks that address out for ten minutes. A right code clears the address. The table holds at most 512
// addresses; when full, the oldest record that is not locked goes, so a flood of addresses cannot wipe a lock.
class ConfAuthGuard {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic milliseconds
  explicit ConfAuthGuard(Clock clock = nullptr);
  bool IsLockedOut(const std::string& address);
  void RecordFailure(const std::string& address);
  void Clear(const std::string& address);
  size_t RecordCount();

 private:
  struct Record {
    int failures = 0;
    uint64_t lastFailureMs = 0;
    uint64_t lockedUntilMs = 0;
  };
  uint64_t Now() const;
  Clock m_clock;
  std::mutex m_lock;
  std::map<std::string, Record> m_records;
};

}  // namespace qmconf
