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
    if (b >= 250) continue;  // rejection keeps the digits uniform
    code.push_back(char('0' + b % 10));
  }
  return code;
}

ConfAuthGuard::ConfAuthGuard(Clock clock) : m_clock(std::move(clock)) {}

uint64_t ConfAuthGuard::Now() const { return m_clock ? m_clock() : MonotonicMs(); }

bool ConfAuthGuard::IsLockedOut(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_records.find(address);
  return it != m_records.end() && it->second.lockedUntilMs > Now();
}

void ConfAuthGuard::RecordFailure(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  uint64_t now = Now();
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
  if (r.lastFailureMs != 0 && now - r.lastFailureMs > kWrongCodeWindowMs) r.failures = 0;
  r.failures += 1;
  r.lastFailureMs = now == 0 ? 1 : now;
  if (r.failures >= kWrongCodesToLock) {
    r.lockedUntilMs = now + kLockoutMs;
    r.failures = 0;
  }
}

void ConfAuthGuard::Clear(const std::string& address) {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.erase(address);
}

size_t ConfAuthGuard::RecordCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_records.size();
}

}  // namespace qmconf
