// Network operations whose subsystems this build does not carry yet: the TUN data path and hole punching. Each
// does nothing and reports failure where it has a result, so a node runs without them and says so where asked.
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {

bool Network::EnableTun(bool on, std::string& error) {
  if (!on) {
    tunSwitchedOff.store(true);
    tunRunning.store(false);
    return true;
  }
  error = "此版本尚未接入虚拟网卡数据面";
  std::lock_guard<std::mutex> lock(mutex);
  lastError = error;
  return false;
}

bool Network::WriteToTun(const uint8_t*, size_t) { return false; }

void Network::StartCoordinatedPunch(PeerSession&, uint64_t) {}
void Network::PunchRound(PeerSession& s, uint64_t) { s.punchNextMs = 0; }
void Network::OnPunchRequest(const ParsedPacket&, PeerSession&, uint64_t) {}


}  // namespace qm
