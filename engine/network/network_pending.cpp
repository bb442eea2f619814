// Network operations whose subsystems this build does not carry yet: the TUN data path, relay registration and
// envelopes, member proxies and hole punching. Each does nothing and reports failure where
// it has a result, so a node runs with direct paths only and says so where a caller asks for more.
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

bool Network::FailoverRelay() { return false; }
void Network::SendViaRelay(const std::vector<uint8_t>&, PeerSession&) {}
void Network::RegisterWithRelay(uint64_t) {}
void Network::DecideRelay(PeerSession&, uint64_t) {}
void Network::OnObservedEndpoint(const ParsedPacket&, const Endpoint&) {}

void Network::OnProxyCapability(PeerSession&, const ParsedPacket&, uint64_t) {}
void Network::OnProxyRequest(PeerSession&, const ParsedPacket&, const Endpoint&, uint64_t) {}
void Network::OnProxyAccept(PeerSession&, const ParsedPacket&, uint64_t) {}
void Network::ForwardAsAgent(const ParsedPacket&, const NodeAddress&, uint32_t, const Endpoint&) {}
bool Network::SendViaAgent(const std::vector<uint8_t>&, PeerSession&) { return false; }
void Network::SendProxyCapability(PeerSession&) {}

void Network::StartCoordinatedPunch(PeerSession&, uint64_t) {}
void Network::PunchRound(PeerSession& s, uint64_t) { s.punchNextMs = 0; }
void Network::OnPunchRequest(const ParsedPacket&, PeerSession&, uint64_t) {}


}  // namespace qm
