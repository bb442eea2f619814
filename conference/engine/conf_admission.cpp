// Conference code and wrong-code lock-out.
#include "conference/engine/conf_admission.h"

#include <errno.h>
#include <sys/random.h>

#include "conference/engine/conf_constants.h"
#include "conference/engine/conf_protocol.h"

namespace qmconf {

std::string MakeConferenceCode(int digits) {
  std::string code;
  while (int(code.size()) < digits) {
    uint8_t b;
    ssize_t n = getrandom(&b, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::string();
    // Of the 256 byte values, 0 to 249 give each digit exactly 25 chances; keeping 250 to 255
    // would give 0 to 5 a 26th. For example, 137 yields '7' and 252 is drawn again.
    if (b >= 250) continue;  // rejection keeps the digits uniform
    code.push_back(char('0' + b % 10));
  }
  return code;
}

ConfAuthGuard::ConfAuthGuard(Clock clock) : m_clock(std::move(clock)) {}

uint64_t ConfAuthGuard::Now() const { return m_clock ? m_clock() : MonotonicMs(); }

// The caller must hold m_lock, which is not recursive. A lock ends by itself once now reaches
// lockedUntilMs, though the record stays in the table.
bool ConfAuthGuard::LockedLocked(const std::string& address, uint64_t now) {
  auto it = m_records.find(address);
  return it != m_records.end() && it->second.lockedUntilMs > now;
}

bool ConfAuthGuard::IsLockedOut(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  return LockedLocked(address, Now());
}

void ConfAuthGuard::RecordFailure(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  RecordFailureLocked(address, Now());
}

void ConfAuthGuard::RecordFailureLocked(const std::string& address, uint64_t now) {
  // Only an address without a record needs room, so a repeat failure evicts nothing even when the
  // table is full.
  if (m_records.find(address) == m_records.end() && m_records.size() >= kAuthRecordsMax) {
    auto oldest = m_records.end();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
      if (it->second.lockedUntilMs > now) continue;
      if (oldest == m_records.end() || it->second.lastFailureMs < oldest->second.lastFailureMs) oldest = it;
    }
    // Every record is a running lock: the new address is not remembered, and the wrong code still costs it the
    // delay before "DENY".
    if (oldest == m_records.end()) return;
    m_records.erase(oldest);
  }
  Record& r = m_records[address];
  // A gap of exactly kWrongCodeWindowMs still continues the count; only a longer one restarts it.
  if (r.lastFailureMs != 0 && now - r.lastFailureMs > kWrongCodeWindowMs) r.failures = 0;
  r.failures += 1;
  // Zero in lastFailureMs means no earlier failure, so a clock reading of 0 is stored as 1.
  r.lastFailureMs = now == 0 ? 1 : now;
  if (r.failures >= kWrongCodesToLock) {
    r.lockedUntilMs = now + kLockoutMs;
    // The count starts afresh, so after the lock ends it again takes kWrongCodesToLock failures to
    // lock the address.
    r.failures = 0;
  }
}

void ConfAuthGuard::PruneGuesses(uint64_t now) {
  for (auto it = m_guesses.begin(); it != m_guesses.end();) {
    if (now - it->second >= kGuessWindowMs)
      it = m_guesses.erase(it);
    else
      ++it;
  }
}

// Refusals return before anything is charged and leave ticket at 0, so they must not be followed
// by EndHello.
HelloVerdict ConfAuthGuard::BeginHello(const std::string& address, uint64_t& ticket) {
  std::lock_guard<std::mutex> g(m_lock);
  uint64_t now = Now();
  ticket = 0;
  if (LockedLocked(address, now)) return HelloVerdict::LockedOut;
  auto flight = m_inFlight.find(address);
  int mine = flight == m_inFlight.end() ? 0 : flight->second;
  if (mine >= kHellosPerAddress || m_inFlightTotal >= kHellosInFlightMax) return HelloVerdict::Busy;
  bool known = m_known.count(address) > 0;
  if (!known) {
    PruneGuesses(now);
    if (m_guesses.size() >= kGuessBudget) return HelloVerdict::BudgetSpent;
  }
  // The charge can itself start a lock: the hello that reaches kWrongCodesToLock is still
  // admitted, while later ones are refused unless RightCode erases the record.
  RecordFailureLocked(address, now);
  ++m_inFlight[address];
  ++m_inFlightTotal;
  ticket = m_nextTicket++;
  if (!known) m_guesses[ticket] = now;
  return HelloVerdict::Admit;
}

// This does not free the in-flight slot, so EndHello must still follow. Once m_known is full, a
// new address gets its charge back but stays subject to the budget.
void ConfAuthGuard::RightCode(const std::string& address, uint64_t ticket) {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.erase(address);
  m_guesses.erase(ticket);
  if (m_known.size() < kAuthRecordsMax) m_known.insert(address);
}

void ConfAuthGuard::EndHello(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_inFlight.find(address);
  // Returning here keeps an unmatched call from lowering the total that other addresses share.
  if (it == m_inFlight.end()) return;
  if (--it->second <= 0) m_inFlight.erase(it);
  if (m_inFlightTotal > 0) --m_inFlightTotal;
}

void ConfAuthGuard::Clear(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.erase(address);
}

size_t ConfAuthGuard::RecordCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_records.size();
}

size_t ConfAuthGuard::InFlight() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_inFlightTotal;
}

size_t ConfAuthGuard::GuessesInWindow() {
  std::lock_guard<std::mutex> g(m_lock);
  // Expired entries otherwise linger until an unknown address says hello, so they are dropped
  // before counting.
  PruneGuesses(Now());
  return m_guesses.size();
}

}  // namespace qmconf
