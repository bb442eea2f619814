// Sending to a member on its current path, on-demand links, probes and their replies, the idle-close notice.
#include <cstring>

#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/clock.h"
#include "engine/node/engine_log.h"
#include "engine/node/node.h"

namespace qm {
namespace {

constexpr uint64_t kFanOutWindowMs = 30000;  // recently heard endpoints are trusted this long before a fan-out
constexpr size_t kMaxTargets = 3;

bool IsZero(const NodeAddress& a) { return a == NodeAddress(); }

uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The endpoints data frames go to: the confirmed one and the candidates the member was heard from within the
// fan-out window, at most three; empty when none is fresh (then every candidate gets the frame). Recomputed about
// once a second, so the per-frame path neither formats endpoint texts nor searches the map.
constexpr uint64_t kDataTargetRefreshMs = 1000;

void RefreshDataTargets(PeerSession& s, uint64_t now) {
  s.dataTargets.clear();
  s.dataTargetsMs = now;
  auto listed = [&](const Endpoint& e) {
    for (const Endpoint& t : s.dataTargets) {
      if (t == e) return true;
    }
    return false;
  };
  if (s.confirmedEndpointValid && s.confirmedEndpoint.valid && now - s.confirmedAtMs <= kFanOutWindowMs) {
    s.dataTargets.push_back(s.confirmedEndpoint);
  }
  for (const Endpoint& c : s.candidates) {
    if (s.dataTargets.size() >= kMaxTargets) break;
    auto seen = s.endpointSeenMs.find(c.ToString());
    if (seen == s.endpointSeenMs.end() || now - seen->second > kFanOutWindowMs) continue;
    if (!listed(c)) s.dataTargets.push_back(c);
  }
}

}  // namespace

bool Network::IsUnderlayTarget(const Endpoint& e) const {
  if (!e.valid) return false;
  // An endpoint inside this network's own overlay subnet is reached through this network's adapter: a datagram
  // sent there would come back into the tunnel that carries it, and every data frame would travel twice.
  return !(e.IsIpv4() && overlayMask != 0 && (e.Ipv4() & overlayMask) == overlayNet);
}

bool Network::IsForceRelay(const NodeAddress& address) const {
  for (const std::string& line : config.forceRelay) {
    NodeAddress listed;
    if (ParseNodeAddress(line, listed) && listed == address) return true;
  }
  return false;
}

bool Network::SendToPeer(PeerSession& s, const std::vector<uint8_t>& datagram, bool fanOut) {
  const uint64_t now = SteadyMs();
  if (s.relayed) {
    if (!IsZero(s.agent) && SendViaAgent(datagram, s)) return true;
    SendViaRelay(datagram, s);
    return true;
  }
  if (IsForceRelay(s.address)) return false;
  std::vector<Endpoint> targets;
  if (!fanOut && now - s.lastFanOutMs < kFanOutWindowMs) {
    if (s.confirmedEndpointValid && now - s.confirmedAtMs <= kFanOutWindowMs) targets.push_back(s.confirmedEndpoint);
    for (const Endpoint& c : s.candidates) {
      if (targets.size() >= kMaxTargets) break;
      auto seen = s.endpointSeenMs.find(c.ToString());
      if (seen == s.endpointSeenMs.end() || now - seen->second > kFanOutWindowMs) continue;
      bool already = false;
      for (const Endpoint& t : targets) already = already || t == c;
      if (!already) targets.push_back(c);
    }
  }
  if (targets.empty()) {
    s.lastFanOutMs = now;
    targets = s.candidates;
  }
  bool sent = false;
  for (const Endpoint& t : targets) {
    if (IsUnderlayTarget(t) && node->SendRaw(datagram.data(), datagram.size(), t)) sent = true;
  }
  if (sent) return true;
  if (CurrentRelay().enabled) {
    SendViaRelay(datagram, s);
    return true;
  }
  return false;
}

void Network::SendData(PeerSession& s, const uint8_t* payload, size_t length) {
  if (s.state != 2) return;
  const uint64_t now = SteadyMs();
  if (!ConsumeRelayBudget(s, length + 40, now)) return;
  uint32_t counter = 0;
  if (!NextSendCounter(s, counter)) return;
  // One sealing buffer per sending thread, reused: the data path allocates nothing per frame.
  thread_local std::vector<uint8_t> datagram;
  if (!SealPacket(datagram, PacketType::Data, config.index, node->identity.address, s.address, counter, s.sendCipher,
                  payload, length)) {
    return;
  }
  s.txBytes += length;
  if (s.relayed) {
    if (IsZero(s.agent) || !SendViaAgent(datagram, s)) SendViaRelay(datagram, s);
  } else {
    bool sent = false;
    // A force-relay member gets data only through the relay, never at its own endpoints.
    if (!IsForceRelay(s.address)) {
      // Every candidate gets a copy only while no endpoint of the member is proven fresh: once its own traffic
      // shows the path, the frames follow that path alone instead of travelling once per candidate.
      if (now - s.dataTargetsMs >= kDataTargetRefreshMs) RefreshDataTargets(s, now);
      for (const Endpoint& c : s.dataTargets.empty() ? s.candidates : s.dataTargets) {
        if (IsUnderlayTarget(c) && node->SendRaw(datagram.data(), datagram.size(), c)) sent = true;
      }
    }
    if (!sent && CurrentRelay().enabled) SendViaRelay(datagram, s);
  }
  s.lastProbeMs = now;
  s.lastActivityMs = now;
}

void Network::LinkOnDemand(PeerSession& s, uint64_t now, const char* reason) {
  // A member that the controller does not list or does not allow gets no link.
  if (!s.listed || !s.allowed) return;
  s.wanted = true;
  s.wantedSinceMs = now;
  s.silentUntilMs = 0;
  s.mismatchCount = 0;
  if (s.state != 0 || s.candidates.empty()) return;
  s.linkStartMs = now;
  s.lastHandshakeMs = 0;
  s.state = 1;
  SendHandshake(s, false, false, nullptr, false);
  EngineLog(Info, "按需建链 %s（%s）", s.ip.c_str(), reason);
}

void Network::SendIdleClose(PeerSession& s) {
  uint32_t counter = 0;
  if (!NextSendCounter(s, counter)) return;
  std::vector<uint8_t> datagram;
  if (!SealPacket(datagram, PacketType::IdleClose, config.index, node->identity.address, s.address, counter,
                  s.sendCipher, nullptr, 0)) {
    return;
  }
  SendToPeer(s, datagram, false);
}

void Network::OnProbe(PeerSession& s, const std::vector<uint8_t>& plaintext, const Endpoint& source,
                      bool inEnvelope) {
  uint32_t counter = 0;
  if (!NextSendCounter(s, counter)) return;
  std::vector<uint8_t> datagram;
  if (!SealPacket(datagram, PacketType::ProbeReply, config.index, node->identity.address, s.address, counter,
                  s.sendCipher, plaintext.data(), plaintext.size())) {
    return;
  }
  SendToPeer(s, datagram, false);
  if (s.relayed && !inEnvelope && source.valid && !IsForceRelay(s.address)) {
    node->SendRaw(datagram.data(), datagram.size(), source);
  }
}

void Network::OnRttReply(PeerSession& s, const std::vector<uint8_t>& plaintext, const Endpoint& source,
                         bool inEnvelope, uint64_t now) {
  if (plaintext.size() < 8) return;
  const uint64_t t = GetLe64(plaintext.data());
  const uint64_t rtt = t < now ? now - t : 0;
  const int32_t rttMs = rtt > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(rtt);
  s.rttMs = rttMs;
  s.probeOutstanding = false;
  if (s.relayed) s.relayRttMs = rttMs;
  if (t == 0 || t != s.directProbeMs || inEnvelope) return;
  s.confirmedEndpoint = source;
  s.confirmedEndpointValid = true;
  s.confirmedAtMs = now;
  s.endpointSeenMs[source.ToString()] = now;
  s.directProbeMs = 0;
  s.directVerified = true;
  const uint64_t margin = static_cast<uint64_t>(source.IsIpv6() ? 4 : 1) * static_cast<uint64_t>(config.directMarginMs);
  const std::string addressText = FormatNodeAddress(s.address);
  if (s.relayed) {
    if (s.sameLan || s.relayRttMs < 0 || rtt + margin <= static_cast<uint64_t>(s.relayRttMs)) {
      s.relayOnlyUntilMs = 0;
      const char* reason = s.sameLan ? "同局域网" : source.IsIpv6() ? "IPv6 直连" : "更快";
      EngineLog(Info, "与 %s 直连双向确认（%s，%llu ms，%s），退出中继", addressText.c_str(),
                source.ToString().c_str(), static_cast<unsigned long long>(rtt), reason);
      s.relayed = false;
      s.agent = NodeAddress();
      s.relayBucket.configured = false;
      s.directSinceMs = now;
      s.slowDirectCount = 0;
      s.punchNextMs = 0;
      s.punchRoundsLeft = 0;
    } else {
      s.relayOnlyUntilMs = now + static_cast<uint64_t>(config.relayCooldownMs);
      EngineLog(Info, "与 %s 直连可通但更慢（%llu ms，中继 %d ms），继续走中继", addressText.c_str(),
                static_cast<unsigned long long>(rtt), s.relayRttMs);
    }
    return;
  }
  if (s.relayRttMs > 0 && !s.sameLan && rtt > static_cast<uint64_t>(s.relayRttMs) + margin) {
    s.slowDirectCount += 1;
  } else {
    s.slowDirectCount = 0;
  }
  if (s.slowDirectCount >= 3 && CurrentRelay().enabled) {
    s.slowDirectCount = 0;
    s.relayed = true;
    s.agent = NodeAddress();
    s.relayOnlyUntilMs = now + static_cast<uint64_t>(config.relayCooldownMs);
    s.relayBucket.configured = false;
    EngineLog(Warning, "与 %s 直连 %llu ms 远慢于中继 %d ms，回落到服务器中继", addressText.c_str(),
              static_cast<unsigned long long>(rtt), s.relayRttMs);
  }
}

}  // namespace qm
