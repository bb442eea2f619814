// The node-wide sending counters, one per peer. Session keys depend only on the two identities, so every network
// that two members share uses the same keys; the counter is the nonce and must therefore be one per peer for the
// whole node, never repeat and never wrap.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/base/node_address.h"

namespace qm {

class SendCounterTable {
 public:
  // One peer's counter. Lives as long as the table (entries are never removed), so a session may keep a pointer
  // to it and take counters without the table's lock.
  class Counter {
   public:
    // The next value; false once 4294967295 was used (logged once).
    bool Next(uint32_t& out);
    // Raises the last used value to at least `value`; returns the value now in force.
    uint32_t Raise(uint32_t value);
    uint32_t Last() const { return last_.load(); }
    // The starting value of a new session record. The first record in this process starts at `start` at least
    // (a stored reservation or the clock); later ones continue right after the last value in force, so rejoins do
    // not burn a whole reservation each.
    uint32_t StartRecord(uint32_t start);
    bool Exhausted() const { return last_.load() == UINT32_MAX; }
    bool RecordStarted() const { return recordStarted_.load(); }

   private:
    friend class SendCounterTable;
    NodeAddress peer_;
    std::atomic<uint32_t> last_{0};
    std::atomic<bool> exhaustedLogged_{false};
    std::atomic<bool> recordStarted_{false};
  };

  // The peer's counter, created at 0 when missing.
  Counter& For(const NodeAddress& peer);
  // Raises the peer's last used value to at least `value` (a stored baseline or a starting value).
  void Raise(const NodeAddress& peer, uint32_t value) { For(peer).Raise(value); }
  // Raises the last used value to `start` and returns the value now in force: a session's starting counter.
  uint32_t Start(const NodeAddress& peer, uint32_t start) { return For(peer).StartRecord(start); }
  // The next counter for the peer. False once 4294967295 was used: no counter is ever used twice, so the peer gets
  // no more sealed packets from this node under these keys (logged once per peer).
  bool Next(const NodeAddress& peer, uint32_t& out) { return For(peer).Next(out); }
  // The last value used or reserved for the peer; 0 when none.
  uint32_t Last(const NodeAddress& peer) const;
  // Reads every baseline file (txbaseline-<16 hex>.dat) of the data directory into the table, so that a network
  // joined later continues above the counters used in any other network with the same peers.
  size_t LoadDirectory(const std::string& dataDir);

 private:
  // A leaf lock around the map only: taken with a network mutex held, never the other way round.
  mutable std::mutex mutex_;
  std::map<NodeAddress, Counter, NodeAddressOrder> entries_;
};

// Reads the pairs of one baseline file: "address counter" words, a pair counting when the address is 10
// hexadecimal characters and the counter lies in 1..4294967295; reading ends at the first word that is not a number
// where one belongs. False when the file cannot be opened.
bool ReadBaselineFile(const std::string& path, std::map<NodeAddress, uint32_t, NodeAddressOrder>& out);

// counter + reserve, held at 4294967295 instead of wrapping: a wrapped baseline would let a restart start below
// counters already used.
uint32_t ReservedBaseline(uint32_t counter, uint32_t reserve);

}  // namespace qm
