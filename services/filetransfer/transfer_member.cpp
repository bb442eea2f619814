// Member lookup for the file transfer, on the network's status document.
#include "services/filetransfer/transfer_member.h"

#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Looks up addresses in the status document of a joined network. The two functions that take a
// node find the network first, hold it by shared_ptr during the call and read its StatusJson();
// FindMemberInStatus does the matching on the document alone.
std::string StringOrEmpty(const JsonValue& value) { return value.kind == JsonKind::String ? value.text : std::string(); }

}  // namespace

bool FindMemberInStatus(const JsonValue& networkStatus, const std::string& key, TransferMember& out) {
  // An empty key would otherwise equal the empty text that stands for a missing address or ip.
  if (key.empty()) return false;
  const JsonValue& members = networkStatus.Get("members");
  for (size_t i = 0; i < members.Size(); ++i) {
    const JsonValue& entry = members.At(i);
    std::string address = StringOrEmpty(entry.Get("address"));
    std::string ip = StringOrEmpty(entry.Get("ip"));
    if (address != key && ip != key) continue;
    out.address = address;
    out.ip = ip;
    out.name = StringOrEmpty(entry.Get("name"));
    const JsonValue& online = entry.Get("online");
    out.online = online.kind == JsonKind::Bool && online.boolean;
    return true;
  }
  return false;
}

bool FindNetworkMember(Node* node, const std::string& networkId, const std::string& key, TransferMember& out) {
  if (!node) return false;
  std::shared_ptr<Network> network = node->FindNetwork(networkId);
  if (!network) return false;
  return FindMemberInStatus(network->StatusJson(), key, out);
}

bool FindOwnVirtualIp(Node* node, const std::string& networkId, std::string& ip) {
  if (!node) return false;
  std::shared_ptr<Network> network = node->FindNetwork(networkId);
  if (!network) return false;
  // True only says that the network is joined; ip is empty when the document holds no string
  // there.
  ip = StringOrEmpty(network->StatusJson().Get("ip"));
  return true;
}

}  // namespace qm
