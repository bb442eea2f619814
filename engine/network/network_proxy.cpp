// Members that forward for each other: the capability announcement, the choice of an agent, the request and its
// answer, sending through an agent and forwarding as one under the agent's own rate limit.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/network/network.h"
#include "engine/network/relay_proxy_constants.h"
#include "engine/node/node.h"

namespace qm {
namespace {

bool IsZeroAddress(const NodeAddress& a) { return a == NodeAddress(); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool Network::SendPlainToMember(PeerSession& s, const std::vector<uint8_t>& datagram) {
  // A force-relay member is reached through its relayed path only, never at its own endpoints.
  if (IsForceRelay(s.address)) {
    if (!s.relayed) return false;
    if (!IsZeroAddress(s.agent) && SendViaAgent(datagram, s)) return true;
    SendViaRelay(datagram, s);
    return true;
  }
  if (s.candidates.empty()) {
    if (s.relayed && IsZeroAddress(s.agent)) {
      SendViaRelay(datagram, s);
      return true;
    }
    return false;
  }
  bool sent = false;
  for (const Endpoint& e : s.candidates) {
    if (e.valid && node->SendRaw(datagram.data(), datagram.size(), e)) sent = true;
  }
  return sent;
}

void Network::SendProxyCapability(PeerSession& s) {
  // The rate travels in 16 bits; a larger configured rate is announced as the largest that fits.
  const int32_t kbps = config.proxyEnabled ? std::clamp<int32_t>(config.proxyRateKbps, 0, 0xFFFF) : 0;
  const uint8_t payload[kProxyCapabilityPayload] = {static_cast<uint8_t>(config.proxyEnabled ? 1 : 0),
                                                    static_cast<uint8_t>(kbps & 0xFF),
                                                    static_cast<uint8_t>((kbps >> 8) & 0xFF)};
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::ProxyCapability, config.index, node->identity.address, s.address, 0, payload,
              sizeof payload, 0);
  SendPlainToMember(s, datagram);
}

void Network::OnProxyCapability(PeerSession& s, const ParsedPacket& p, uint64_t now) {
  if (p.payloadLength < kProxyCapabilityPayload) return;
  const bool capable = (p.payload[0] & 1) != 0;
  const int32_t kbps = Le16(p.payload + 1);
  if (capable != s.peerProxyCapable || kbps != s.peerProxyKbps) {
    EngineLog(Info, "对端 %s 代理能力：%s（%d kbps）", FormatNodeAddress(s.address).c_str(),
              capable ? "可代理" : "不可代理", kbps);
  }
  s.peerProxyCapable = capable;
  s.peerProxyKbps = kbps;
  s.capabilityRxMs = now;
}

NodeAddress Network::ChooseProxyAgent(const PeerSession& target) {
  NodeAddress bestLan, bestRemote;
  int32_t bestLanScore = 0, bestRemoteScore = 0;
  bool haveLan = false, haveRemote = false;
  for (const auto& [address, session] : sessions) {
    const PeerSession& c = *session;
    if (address == target.address || c.state != 2 || c.relayed || !c.peerProxyCapable) continue;
    if (std::find(target.triedAgents.begin(), target.triedAgents.end(), address) != target.triedAgents.end()) continue;
    // Asking and using an agent means sending to it directly, which a force-relay member never gets.
    if (IsForceRelay(address)) continue;
    const int32_t score = c.rttMs < 0 ? kUnknownAgentRttScore : c.rttMs;
    bool lan = false;
    for (const Endpoint& e : c.candidates) lan = lan || (e.valid && IsLanEndpoint(e));
    // Strictly lower wins, so on equal scores the earlier member in address order stays.
    if (lan) {
      if (!haveLan || score < bestLanScore) bestLan = address, bestLanScore = score, haveLan = true;
    } else {
      if (!haveRemote || score < bestRemoteScore) bestRemote = address, bestRemoteScore = score, haveRemote = true;
    }
  }
  return haveLan ? bestLan : (haveRemote ? bestRemote : NodeAddress());
}

void Network::RequestProxy(const NodeAddress& agentAddress, PeerSession& target) {
  PeerSession* agent = FindSession(agentAddress);
  if (!agent || agent->state != 2) return;
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::ProxyRequest, config.index, node->identity.address, agentAddress, 0,
              target.address.bytes, kProxyRequestPayload, 0);
  for (const Endpoint& e : agent->candidates) {
    if (e.valid) node->SendRaw(datagram.data(), datagram.size(), e);
  }
  EngineLog(Info, "询问 %s 能否代理到 %s", FormatNodeAddress(agentAddress).c_str(),
            FormatNodeAddress(target.address).c_str());
}

void Network::ReleaseEndedProxyClients() {
  for (auto it = proxyServed.begin(); it != proxyServed.end();) {
    const PeerSession* s = FindSession(*it);
    if (!s || s->state != 2 || !s->listed) {
      it = proxyServed.erase(it);
    } else {
      ++it;
    }
  }
  // The slots in use are the requesters still served (the member list may have dropped some as well).
  proxyPeersAccepted = static_cast<int32_t>(proxyServed.size());
}

void Network::OnProxyRequest(PeerSession& requester, const ParsedPacket& p, const Endpoint& source, uint64_t now) {
  (void)source;
  if (p.payloadLength < kProxyRequestPayload) return;
  NodeAddress targetAddress;
  std::memcpy(targetAddress.bytes, p.payload, kProxyRequestPayload);
  bool accepted = false;
  // Only a member that the controller lists and that holds an established session with this node may be served;
  // anything else is refused before a slot is looked at.
  const bool requesterOk = requester.listed && requester.state == 2;
  PeerSession* target = FindSession(targetAddress);
  if (requesterOk && config.proxyEnabled && targetAddress != node->identity.address && target) {
    // Forwarding goes straight to the target's endpoints, which a force-relay member never gets.
    if (target->state == 2 && !target->relayed && !IsForceRelay(targetAddress)) {
      ReleaseEndedProxyClients();
      if (proxyServed.count(requester.address)) {
        accepted = true;
      } else if (proxyPeerLimit <= 0 || proxyPeersAccepted < proxyPeerLimit) {
        proxyServed.insert(requester.address);
        proxyPeersAccepted = static_cast<int32_t>(proxyServed.size());
        EngineLog(Info, "接受 %s 的代理请求 → %s（并发 %d/%d）", FormatNodeAddress(requester.address).c_str(),
                  FormatNodeAddress(targetAddress).c_str(), proxyPeersAccepted, config.proxyPeers);
        accepted = true;
      }
    } else if (target->state == 0 && !target->candidates.empty()) {
      // The requester asks again after its next relay decision; by then this link may be up.
      LinkOnDemand(*target, now, "代理转发");
    }
  }
  if (!accepted) relayRefused += 1;
  SendProxyAccept(requester.address, targetAddress, accepted);
}

void Network::SendProxyAccept(const NodeAddress& requesterAddress, const NodeAddress& targetAddress, bool accepted) {
  PeerSession* requester = FindSession(requesterAddress);
  if (!requester || requester->state != 2) return;
  uint8_t payload[kProxyAcceptPayload];
  std::memcpy(payload, targetAddress.bytes, 5);
  payload[5] = accepted ? 1 : 0;
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::ProxyAccept, config.index, node->identity.address, requesterAddress, 0, payload,
              sizeof payload, 0);
  SendPlainToMember(*requester, datagram);
}

void Network::OnProxyAccept(PeerSession& agent, const ParsedPacket& p, uint64_t now) {
  if (p.payloadLength < kProxyAcceptPayload) return;
  NodeAddress targetAddress;
  std::memcpy(targetAddress.bytes, p.payload, 5);
  PeerSession* target = FindSession(targetAddress);
  if (!target || IsZeroAddress(target->pendingAgent) || target->pendingAgent != agent.address) return;
  if (p.payload[5] != 1) {
    target->pendingAgent = NodeAddress();
    return;
  }
  if (target->state == 2) return;
  target->relayed = true;
  target->agent = agent.address;
  target->relayedSinceMs = now;
  target->pendingAgent = NodeAddress();
  target->relayBucket.Configure(config.relayRateKbps, config.relayBurstMs, now);
  EngineLog(Info, "改走对端代理 %s → %s（源端限速 %d kbps，突发 %d ms）", FormatNodeAddress(agent.address).c_str(),
            FormatNodeAddress(targetAddress).c_str(), config.relayRateKbps, config.relayBurstMs);
  SendHandshake(*target, false, false, nullptr, false);
}

bool Network::SendViaAgent(const std::vector<uint8_t>& datagram, PeerSession& s) {
  PeerSession* agent = FindSession(s.agent);
  if (!agent || agent->state != 2 || agent->candidates.empty() || IsForceRelay(s.agent)) return false;
  if (datagram.size() > kMaxPacketPayload) return false;
  // One envelope buffer per sending thread, reused.
  thread_local std::vector<uint8_t> envelope;
  BuildPacket(envelope, PacketType::Envelope, config.index, node->identity.address, s.address,
              kEnvelopeForwardRequest, datagram.data(), datagram.size(), kPacketFlagEnvelope);
  bool sent = false;
  for (const Endpoint& e : agent->candidates) {
    if (e.valid && node->SendRaw(envelope.data(), envelope.size(), e)) sent = true;
  }
  return sent;
}

void Network::ForwardAsAgent(const ParsedPacket& inner, const NodeAddress& destination, uint32_t forwardFlag,
                             const Endpoint& source) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!config.proxyEnabled) return;
  if (forwardFlag == 0) {
    relayRefused += 1;
    return;
  }
  // The envelope must come from a listed member established with this node, at one of its endpoints, carrying its
  // own datagram, and either that member was accepted as a requester or the envelope answers one (the target's
  // replies travel back the same way).
  const NodeAddress senderAddress = FindMemberByEndpoint(source);
  PeerSession* sender = IsZeroAddress(senderAddress) ? nullptr : FindSession(senderAddress);
  if (sender && (sender->state != 2 || !sender->listed) && proxyServed.count(senderAddress)) {
    ReleaseEndedProxyClients();
  }
  const bool senderOk = sender && sender->state == 2 && sender->listed && inner.header.source == senderAddress;
  const bool served = proxyServed.count(senderAddress) != 0 || proxyServed.count(destination) != 0;
  PeerSession* target = FindSession(destination);
  if (!senderOk || !served || !target || target->state != 2 || target->relayed || target->candidates.empty() ||
      IsForceRelay(destination)) {
    relayRefused += 1;
    return;
  }
  std::vector<uint8_t> rebuilt;
  BuildPacket(rebuilt, inner.header.type, inner.header.network, inner.header.source, inner.header.destination,
              inner.header.counter, inner.payload, inner.payloadLength, inner.header.flags);
  if (rebuilt.size() > kMaxPacketPayload) {
    relayRefused += 1;
    return;
  }
  std::vector<uint8_t> envelope;
  BuildPacket(envelope, PacketType::Envelope, config.index, node->identity.address, destination, 0, rebuilt.data(),
              rebuilt.size(), kPacketFlagEnvelope);
  const uint64_t now = SteadyMs();
  if (!proxyBucket.configured) proxyBucket.Configure(config.proxyRateKbps, kProxyBurstMs, now);
  if (!proxyBucket.TryConsume(envelope.size(), now)) return;
  for (const Endpoint& e : target->candidates) {
    if (e.valid) node->SendRaw(envelope.data(), envelope.size(), e);
  }
  relayForwarded += envelope.size();
}

}  // namespace qm
