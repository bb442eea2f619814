// The node-wide per-peer sending counters and the reading of baseline files.
#include "engine/session/send_counter_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/base/engine_log.h"

namespace qm {

// Hands out per-peer send counters and reloads stored ones from baseline files. The table's mutex
// covers only finding or inserting an entry; the counter then works on its own atomics, since a
// map node keeps its address while other peers are added. Stored values enter through Raise, which
// never lowers a counter, so files may be read in any order.
SendCounterTable::Counter& SendCounterTable::For(const NodeAddress& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) {
    // Counter holds atomics and can be neither copied nor moved, so it is built inside the map
    // node.
    it = entries_.try_emplace(peer).first;
    it->second.peer_ = peer;
  }
  return it->second;
}

uint32_t SendCounterTable::Last(const NodeAddress& peer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(peer);
  return it == entries_.end() ? 0 : it->second.Last();
}

// A failed exchange reloads last, so the limit is tested again on every attempt. With two threads
// at 41, one gets 42 and the other retries and gets 43.
bool SendCounterTable::Counter::Next(uint32_t& out) {
  uint32_t last = last_.load();
  do {
    if (last == UINT32_MAX) {
      if (!exhaustedLogged_.exchange(true)) {
        EngineLog(Error, "发往 %s 的发送序号已用尽，停止加密发送（避免重复使用序号）", FormatNodeAddress(peer_).c_str());
      }
      return false;
    }
  } while (!last_.compare_exchange_weak(last, last + 1));
  out = last + 1;
  return true;
}

uint32_t SendCounterTable::Counter::Raise(uint32_t value) {
  uint32_t last = last_.load();
  while (value > last && !last_.compare_exchange_weak(last, value)) {
  }
  // After a successful exchange last still holds the old value, hence the choice: raising 100 to
  // 250 returns 250, raising 100 to 70 returns 100.
  return value > last ? value : last;
}

uint32_t SendCounterTable::Counter::StartRecord(uint32_t start) {
  if (recordStarted_.exchange(true)) return last_.load();
  return Raise(start);
}

size_t SendCounterTable::LoadDirectory(const std::string& dataDir) {
  if (dataDir.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dataDir, ec), end;
  size_t pairs = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // txbaseline-<16 hex>.dat: 11 + 16 + 4 characters.
    if (name.size() != 31 || name.compare(0, 11, "txbaseline-") != 0 || name.compare(27, 4, ".dat") != 0) continue;
    bool hex = true;
    for (size_t i = 11; i < 27; ++i) hex = hex && HexDigitValue(name[i]) >= 0;
    if (!hex) continue;
    std::map<NodeAddress, uint32_t, NodeAddressOrder> values;
    if (!ReadBaselineFile(it->path().string(), values)) continue;
    for (const auto& [peer, value] : values) {
      Raise(peer, value);
      ++pairs;
    }
  }
  return pairs;
}

bool ReadBaselineFile(const std::string& path, std::map<NodeAddress, uint32_t, NodeAddressOrder>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string word, number;
  while (in >> word >> number) {
    // An unsigned decimal number; anything else ends the reading.
    if (number.empty() || number[0] < '0' || number[0] > '9') break;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(number.c_str(), &end, 10);
    if (end == number.c_str() || *end != '\0') break;
    // Too many digits for 64 bits costs only this pair, while a word such as 12x ends the reading
    // above.
    if (errno == ERANGE) continue;
    NodeAddress address;
    if (value < 1 || value > 4294967295ull || !ParseNodeAddress(word, address)) continue;
    out[address] = static_cast<uint32_t>(value);
  }
  return true;
}

uint32_t ReservedBaseline(uint32_t counter, uint32_t reserve) {
  // Subtracting on the right keeps the test itself from wrapping: with reserve 2000000, any
  // counter above 4292967295 gives 4294967295.
  return counter > UINT32_MAX - reserve ? UINT32_MAX : counter + reserve;
}

}  // namespace qm
