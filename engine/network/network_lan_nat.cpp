// A network's LAN tables and its one-time NAT-PMP mapping, over the machine's adapters and the gateway.
#include "engine/connectivity/nat_pmp.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {

void Network::RefreshLanTables() { lanTables.Refresh(); }

bool Network::IsLanEndpoint(const Endpoint& endpoint) const { return lanTables.IsLanEndpoint(endpoint); }

void Network::MapPortNatPmp() {
  bool enabled;
  int lease;
  {
    std::lock_guard<std::mutex> lock(mutex);
    enabled = config.natPmpEnabled && node->natPmpAllowed;
    lease = config.natPmpLeaseSec;
  }
  NatPmpOutcome outcome = qm::MapPortNatPmp(enabled, node->UdpPort(), lease, node->natPmpOptions);
  if (outcome.publicEndpoint.valid) node->SetPublicEndpoint(outcome.publicEndpoint);
  if (outcome.mapped) {
    std::lock_guard<std::mutex> lock(mutex);
    natPmpMapped = true;
  }
}

}  // namespace qm
