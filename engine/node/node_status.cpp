// The node's status document: the node itself and one entry per joined network.
#include "engine/json/json_value.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {

// The node mutex is held throughout, so no network joins or leaves midway; a caller already
// holding it would deadlock. The record getters may lock inside it because theirs is a leaf lock.
JsonValue Node::StatusJson() {
  std::lock_guard<std::mutex> lock(mutex);
  JsonValue s = JsonValue::MakeObject();
  s.SetString("address", identity.addressText);
  // Only the URL is copied from the settings; the token stays out of the document.
  s.SetString("controller", Controller().url);
  s.SetString("displayName", DisplayName());
  s.SetBool("ipv6", socket6 >= 0);
  JsonValue list = JsonValue::MakeArray();
  // Map order lists the networks sorted by id.
  for (auto& [id, network] : networks) list.Push(network->StatusJson());
  s.Set("networks", list);
  s.SetString("publicEndpoint", PublicEndpoint().ToString());
  s.SetString("publicKey", HexEncode(identity.publicKey));
  s.SetBool("running", running.load());
  s.SetNumber("udpPort", static_cast<int32_t>(udpPort.load()));
  return s;
}

}  // namespace qm
