// Coordinated hole punching: the initiator's request through the relay server and its rounds, and the
// receiver's handling of a request, after which both sides fire handshakes at each other at the agreed moment.
#include <vector>

#include "engine/base/engine_log.h"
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
  // Rounds and interval travel as one byte each and the window as 16 bits; the local schedule uses the same
  // truncated values so both sides fire alike.
  const uint16_t window = static_cast<uint16_t>(config.punchWindowMs > 0 ? config.punchWindowMs : kDefaultPunchWindowMs);
  const uint8_t rounds = static_cast<uint8_t>(config.punchRounds > 0 ? config.punchRounds : kDefaultPunchRounds);
  const uint8_t interval =
      static_cast<uint8_t>(config.punchIntervalMs > 0 ? config.punchIntervalMs : kDefaultPunchIntervalMs);
  std::vector<uint8_t> payload;
  BuildPunchPayload(window, rounds, interval, endpoints, payload);
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::Punch, config.index, node->identity.address, s.address, 0, payload.data(),
              payload.size(), 0);
  SendViaRelay(datagram, s);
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
  unsigned added = 0;
  for (size_t i = 0; i < punch.usable; ++i) {
    bool known = false;
    for (const Endpoint& e : s.candidates) {
      if (e == punch.endpoints[i]) {
        known = true;
        break;
      }
    }
    if (known) continue;
    if (s.candidates.size() >= kMaxCandidates) break;
    AddUniqueEndpoint(s.candidates, punch.endpoints[i]);
    ++added;
  }
  const uint64_t window = punch.windowMs ? punch.windowMs : kDefaultPunchWindowMs;
  s.punchNextMs = now + window;
  s.punchIntervalMs = punch.intervalMs ? punch.intervalMs : kDefaultPunchIntervalMs;
  s.punchRoundsLeft = punch.rounds ? punch.rounds : kDefaultPunchRounds;
  s.punchRoundsSent = 0;
  EngineLog(Info, "对端 %s 请求协调打洞：%u 个候选（新增 %u），%u 轮 / %u ms", FormatNodeAddress(s.address).c_str(),
            static_cast<unsigned>(punch.count), added, static_cast<unsigned>(s.punchRoundsLeft),
            static_cast<unsigned>(s.punchIntervalMs));
}

}  // namespace qm
