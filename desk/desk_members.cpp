// Member addresses from the status document.
#include "desk/desk_members.h"

#include <arpa/inet.h>

namespace qm {
namespace {

bool ParseAddress(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return out != 0;
}

}  // namespace

void DeskMemberAddresses::UpdateFromStatus(const JsonValue& status) {
  std::set<uint32_t> found;
  std::map<std::string, std::set<uint32_t>> byNetwork;
  const JsonValue& networks = status.Get("networks");
  for (size_t i = 0; i < networks.Size(); ++i) {
    const JsonValue& n = networks.At(i);
    std::string state = n.GetString("status");
    if (state != "authorized" && state != "online") continue;
    std::set<uint32_t> in;
    const JsonValue& members = n.Get("members");
    for (size_t m = 0; m < members.Size(); ++m) {
      uint32_t a = 0;
      if (ParseAddress(members.At(m).GetString("ip"), a)) in.insert(a);
    }
    uint32_t own = 0;
    // Erased from this network's set only, before the merge, so the same address listed as a
    // member of another network still counts there.
    if (ParseAddress(n.GetString("ip"), own)) in.erase(own);
    found.insert(in.begin(), in.end());
    std::string id = n.GetString("id");
    if (!id.empty()) byNetwork[id].insert(in.begin(), in.end());
  }
  // Locked only after parsing, so lookups wait for two swaps at most; the old sets are freed after
  // the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_.swap(found);
  byNetwork_.swap(byNetwork);
}

bool DeskMemberAddresses::ContainsIn(const std::string& networkId, uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byNetwork_.find(networkId);
  return it != byNetwork_.end() && it->second.count(address) != 0;
}

bool DeskMemberAddresses::Contains(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.count(address) != 0;
}

size_t DeskMemberAddresses::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.size();
}

std::function<bool(uint32_t)> DeskMemberAddresses::Checker(std::shared_ptr<DeskMemberAddresses> list) {
  return [list](uint32_t address) { return list->Contains(address); };
}

}  // namespace qm
