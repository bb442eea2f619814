// Coordinated hole punching: the initiator's request through the relay server and its rounds, and the
// receiver's handling of a request, after which both sides fire handshakes at each other at the agreed moment.
#include <algorithm>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/connectivity/lan_candidates.h"
#include "engine/connectivity/path_constants.h"
#include "engine/connectivity/punch_payload.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace qm {

void Network::StartCoordinatedPunch(PeerSession& s, uint64_t now) {
  std::vector<Endpoint> endpoints;
  for (const Endpoint& e : s.candidates) {
    if (endpoints.size() == kPunchMaxEndpoints) break;
    if (e.valid && e.IsIpv4()) endpoints.push_back(e);
  }
  if (endpoints.empty()) return;
  const PunchSchedule local = LocalPunchSchedule();
  const uint16_t window = local.windowMs;
  const uint8_t rounds = local.rounds;
  const uint8_t interval = local.intervalMs;
  std::vector<uint8_t> payload;
  BuildPunchPayload(window, rounds, interval, endpoints, payload);
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::Punch, config.index, node->identity.address, s.address, 0, payload.data(),
              payload.size(), 0);
  SendViaRelay(datagram, s);
  s.directMisses += 1;
  s.lastPunchMs = now;
  s.punchNextMs = now + window;
  s.punchIntervalMs = interval;
  s.punchRoundsLeft = rounds;
  s.punchRoundsSent = 0;
  EngineLog(Info, "与 %s 协调打洞：%u 个端点，%u 轮 / %u ms，%u ms 后同时开打", FormatNodeAddress(s.address).c_str(),
            static_cast<unsigned>(endpoints.size()), static_cast<unsigned>(rounds), static_cast<unsigned>(interval),
            static_cast<unsigned>(window));
}

void Network::PunchRound(PeerSession& s, uint64_t now) {
  const bool relayed = s.relayed;
  const NodeAddress agent = s.agent;
  s.relayed = false;
  s.agent = NodeAddress();
  SendHandshake(s, false, false, nullptr, true);
  s.relayed = relayed;
  s.agent = agent;
  s.punchRoundsSent += 1;
  if (s.punchRoundsLeft > 0) {
    s.punchRoundsLeft -= 1;
    s.punchNextMs = s.punchRoundsLeft > 0 ? now + s.punchIntervalMs : 0;
  } else {
    s.punchNextMs = 0;
  }
}

void Network::OnPunchRequest(const ParsedPacket& packet, PeerSession& s, uint64_t now) {
  // The request is plain: only a member that the controller lists may steer this node's handshakes.
  if (!s.listed) return;
  PunchPayload punch;
  if (!ParsePunchPayload(packet.payload, packet.payloadLength, punch)) return;
  // The request never makes this node punch itself, its public mapping or a relay server.
  std::vector<Endpoint> own;
  if (punch.usable > 0) own = CollectLocalEndpoints(node->UdpPort());
  const Endpoint publicEndpoint = node->PublicEndpoint();
  auto refused = [&](const Endpoint& e) {
    if (publicEndpoint.valid && e == publicEndpoint) return true;
    if (e.IsIpv4() && (e.Ipv4() >> 24) == 127 && e.Port() == node->UdpPort()) return true;
    for (const Endpoint& o : own) {
      if (o == e) return true;
    }
    return IsAnyRelayEndpoint(e);
  };
  unsigned added = 0, skipped = 0;
  for (size_t i = 0; i < punch.usable; ++i) {
    bool known = false;
    for (const Endpoint& e : s.candidates) {
      if (e == punch.endpoints[i]) {
        known = true;
        break;
      }
    }
    if (known) continue;
    if (refused(punch.endpoints[i])) {
      ++skipped;
      continue;
    }
    if (s.candidates.size() >= kMaxCandidates) break;
    AddUniqueEndpoint(s.candidates, punch.endpoints[i]);
    ++added;
  }
  // The schedule is the member's, within this node's own: no more rounds, no shorter interval and no longer wait
  // than this node would use itself (in the single bytes that the request carries).
  const PunchSchedule local = LocalPunchSchedule();
  const uint64_t window = punch.windowMs ? punch.windowMs : kDefaultPunchWindowMs;
  const uint64_t interval = punch.intervalMs ? punch.intervalMs : kDefaultPunchIntervalMs;
  const uint8_t rounds = punch.rounds ? punch.rounds : kDefaultPunchRounds;
  s.punchNextMs = now + std::min<uint64_t>(window, local.windowMs);
  s.punchIntervalMs = std::max<uint64_t>(interval, local.intervalMs);
  s.punchRoundsLeft = std::min(rounds, local.rounds);
  s.punchRoundsSent = 0;
  if (added > 0) s.directMisses = 0;
  EngineLog(Info, "对端 %s 请求协调打洞：%u 个候选（新增 %u），%u 轮 / %u ms", FormatNodeAddress(s.address).c_str(),
            static_cast<unsigned>(punch.count), added, static_cast<unsigned>(s.punchRoundsLeft),
            static_cast<unsigned>(s.punchIntervalMs));
  if (skipped > 0) {
    EngineLog(Warning, "协调打洞请求中 %u 个端点是本机、本机公网映射或中转服务器，已忽略", skipped);
  }
}

PunchSchedule Network::LocalPunchSchedule() const {
  // Rounds and interval travel as one byte each and the window as 16 bits; the local schedule uses the same
  // truncated values so both sides fire alike.
  PunchSchedule p;
  p.windowMs = static_cast<uint16_t>(config.punchWindowMs > 0 ? config.punchWindowMs : kDefaultPunchWindowMs);
  p.rounds = static_cast<uint8_t>(config.punchRounds > 0 ? config.punchRounds : kDefaultPunchRounds);
  p.intervalMs = static_cast<uint8_t>(config.punchIntervalMs > 0 ? config.punchIntervalMs : kDefaultPunchIntervalMs);
  return p;
}

}  // namespace qm
