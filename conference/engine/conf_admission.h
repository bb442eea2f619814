// Who may reach a conference host: the code made from the system's random source, the per-address count of
// wrong codes with its lock-out, the hellos in flight and the guessing budget over all addresses.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qmconf {

// A conference code of `digits` decimal digits, uniform, from the system's random source. Empty when the
// random source fails.
std::string MakeConferenceCode(int digits = 4);

// Why a hello is or is not let in.
enum class HelloVerdict {
  Admit,
  LockedOut,    // the address guessed wrong too often
  Busy,         // too many hellos in flight from this address, or from all of them
  BudgetSpent,  // the guessing budget over all addresses is spent; only addresses that knew the code get in
};

// Wrong codes per peer address: the fifth wrong code from one address, each at most ten minutes after the one
// before, locks that address out for ten minutes. A right code clears the address. The table holds at most 512
// addresses; when full, the oldest record that is not locked goes, so a flood of addresses cannot wipe a lock.
//
// A hello is counted as a wrong code when it is let in, before its code is read, and the count is taken back
// only by the right code: parallel or unfinished hellos cost as much as wrong ones. Over all addresses, at most
// kGuessBudget hellos without the right code are let in per sliding window; addresses that showed the right code
// in this run are let in whatever the budget says.
class ConfAuthGuard {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic milliseconds
  explicit ConfAuthGuard(Clock clock = nullptr);

  // Lets a hello in or not. An admitted hello holds an in-flight slot until EndHello and has counted as a wrong
  // code; ticket names it for RightCode.
  HelloVerdict BeginHello(const std::string& address, uint64_t& ticket);
  // The hello showed the right code: its count is taken back and the address is known from now on.
  void RightCode(const std::string& address, uint64_t ticket);
  // Every admitted hello ends exactly once, whatever its outcome.
  void EndHello(const std::string& address);

  bool IsLockedOut(const std::string& address);
  void RecordFailure(const std::string& address);
  void Clear(const std::string& address);
  size_t RecordCount();
  size_t InFlight();
  // Hellos without the right code inside the current window, over all addresses.
  size_t GuessesInWindow();

 private:
  struct Record {
    int failures = 0;
    uint64_t lastFailureMs = 0;
    uint64_t lockedUntilMs = 0;
  };
  uint64_t Now() const;
  bool LockedLocked(const std::string& address, uint64_t now);
  void RecordFailureLocked(const std::string& address, uint64_t now);
  void PruneGuesses(uint64_t now);
  Clock m_clock;
  std::mutex m_lock;
  std::map<std::string, Record> m_records;
  std::map<std::string, int> m_inFlight;
  size_t m_inFlightTotal = 0;
  std::map<uint64_t, uint64_t> m_guesses;  // ticket -> when it was let in
  uint64_t m_nextTicket = 1;
  std::set<std::string> m_known;  // addresses that showed the right code
};

}  // namespace qmconf
