// The virtual addresses that may reach the desktop server: the members of every joined network, filled by the
// console from each status document it reads.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/json/json_value.h"

namespace qm {

class DeskMemberAddresses {
 public:
  // Takes the members' IPv4 addresses of the networks this node is admitted to ("authorized" or "online"); the
  // node's own address in a network is not a viewer. Replaces what was there before.
  void UpdateFromStatus(const JsonValue& status);
  bool Contains(uint32_t address) const;
  // Whether the address is a member of that one network (its "id" in the status document).
  bool ContainsIn(const std::string& networkId, uint32_t address) const;
  size_t Size() const;
  // For DeskServerSettings::isMember; the list lives as long as the returned function.
  static std::function<bool(uint32_t)> Checker(std::shared_ptr<DeskMemberAddresses> list);

 private:
  mutable std::mutex mutex_;
  std::set<uint32_t> addresses_;
  std::map<std::string, std::set<uint32_t>> byNetwork_;
};

}  // namespace qm
