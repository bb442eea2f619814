// Sending to a member on its current path, on-demand links, probes and their replies, the idle-close notice.
#include <cstring>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/network/network_constants.h"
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

// Data frames go to one endpoint of the member: the confirmed one, else the first candidate (in candidate order)
// that the member was heard from within kDataPathFreshMs; with none that fresh, every candidate gets a copy. The
// probes of a link with traffic refresh the paths that work every 2 s, so a path that breaks falls out within a
// few seconds, while another member address (a VPN's, say) that is heard from now and then never takes a copy of
// every frame. Worked out about once a second, so the per-frame path neither formats endpoint texts nor searches
// the map.
constexpr uint64_t kDataTargetRefreshMs = 1000;
// Two probe periods and the refresh step: one lost probe or reply does not yet fan every frame out.
constexpr uint64_t kDataPathFreshMs = 2 * kProbeIntervalMs + kDataTargetRefreshMs;

void RefreshDataTargets(PeerSession& s, uint64_t now) {
  s.dataTargets.clear();
  s.dataTargetsMs = now;
  auto fresh = [&](const Endpoint& e) {
    auto seen = s.endpointSeenMs.find(e.ToString());
    return seen != s.endpointSeenMs.end() && now - seen->second <= kDataPathFreshMs;
  };
  if (s.confirmedEndpointValid && s.confirmedEndpoint.valid && fresh(s.confirmedEndpoint)) {
    s.dataTargets.push_back(s.confirmedEndpoint);
    return;
  }
  for (const Endpoint& c : s.candidates) {
    if (fresh(c)) {
      s.dataTargets.push_back(c);
      return;
    }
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

bool Network::PrepareData(PeerSession& s, const uint8_t* payload, size_t length, PreparedData& out) {
  out.count = 0;
  out.datagram = nullptr;
  out.key.Clear();
  if (s.state != 2) return false;
  const uint64_t now = SteadyMs();
  if (!ConsumeRelayBudget(s, length + 40, now)) return false;
  uint32_t counter = 0;
  if (!NextSendCounter(s, counter)) return false;
  s.txBytes += length;
  s.lastProbeMs = now;
  s.lastActivityMs = now;
  if (s.relayed) {
    // One sealing buffer per sending thread, reused: the data path allocates nothing per frame.
    thread_local std::vector<uint8_t> datagram;
    if (!SealPacket(datagram, PacketType::Data, config.index, node->identity.address, s.address, counter,
                    s.sendCipher, payload, length)) {
      return false;
    }
    if (IsZero(s.agent) || !SendViaAgent(datagram, s)) SendViaRelay(datagram, s);
    return false;
  }
  if (!s.sendCipher.IsSet()) return false;
  out.member = s.address;
  out.counter = counter;
  out.network = config.index;
  out.key = s.sendCipher.Share();
  // A force-relay member gets data only through the relay, never at its own endpoints.
  if (!IsForceRelay(s.address)) {
    // Every candidate gets a copy only while no endpoint of the member is proven fresh: once its own traffic
    // shows the path, the frames follow that path alone instead of travelling once per candidate.
    if (now - s.dataTargetsMs >= kDataTargetRefreshMs) RefreshDataTargets(s, now);
    for (const Endpoint& c : s.dataTargets.empty() ? s.candidates : s.dataTargets) {
      if (out.count == kMaxCandidates) break;
      if (IsUnderlayTarget(c)) out.targets[out.count++] = c;
    }
  }
  return true;
}

bool Network::SealPrepared(PreparedData& prepared, const uint8_t* payload, size_t length) {
  thread_local std::vector<uint8_t> datagram;
  const bool ok = SealPacket(datagram, PacketType::Data, prepared.network, node->identity.address, prepared.member,
                             prepared.counter, prepared.key, payload, length);
  // The handle goes as soon as it has served: a session re-keyed meanwhile frees its old contexts.
  prepared.key.Clear();
  prepared.datagram = ok ? &datagram : nullptr;
  return ok;
}

void Network::SendPrepared(const PreparedData& prepared) {
  if (!prepared.datagram) return;
  bool sent = false;
  for (size_t i = 0; i < prepared.count; ++i) {
    if (node->SendRaw(prepared.datagram->data(), prepared.datagram->size(), prepared.targets[i])) sent = true;
  }
  if (sent) return;
  // Nothing went out directly: the relay in force carries the frame (rare, so the lock is taken again for it).
  std::lock_guard<std::mutex> lock(mutex);
  if (!CurrentRelay().enabled) return;
  if (PeerSession* s = FindSession(prepared.member)) SendViaRelay(*prepared.datagram, *s);
}

void Network::SendData(PeerSession& s, const uint8_t* payload, size_t length) {
  thread_local PreparedData prepared;
  if (!PrepareData(s, payload, length, prepared) || !SealPrepared(prepared, payload, length)) return;
  bool sent = false;
  for (size_t i = 0; i < prepared.count; ++i) {
    if (node->SendRaw(prepared.datagram->data(), prepared.datagram->size(), prepared.targets[i])) sent = true;
  }
  if (!sent && CurrentRelay().enabled) SendViaRelay(*prepared.datagram, s);
}

void Network::LinkOnDemand(PeerSession& s, uint64_t now, const char* reason) {
  // A member that the controller does not list or does not allow gets no link.
  if (!s.listed || !s.allowed) return;
  s.wanted = true;
  s.wantedSinceMs = now;
  s.silentUntilMs = 0;
  s.mismatchCount = 0;
  if (s.state != 0 || s.candidates.empty()) return;
  s.directMisses = 0;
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
  // The straight copy goes first: both copies carry one counter, the receiver takes only the first to arrive, and
  // only a straight reply confirms the direct path (a relay or agent as fast as the direct path must not win).
  if (s.relayed && !inEnvelope && source.valid && !IsForceRelay(s.address)) {
    node->SendRaw(datagram.data(), datagram.size(), source);
  }
  SendToPeer(s, datagram, false);
}

void Network::OnRttReply(PeerSession& s, const std::vector<uint8_t>& plaintext, const Endpoint& source,
                         bool inEnvelope, uint64_t now) {
  if (plaintext.size() < 8) return;
  const uint64_t t = GetLe64(plaintext.data());
  const uint64_t rtt = t < now ? now - t : 0;
  const int32_t rttMs = rtt > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(rtt);
  s.rttMs = rttMs;
  s.probeOutstanding = false;
  // Only a reply that came back through the relay or the agent measures the relayed path: the direct probe's
  // reply, taken as well, would make the relay look exactly as fast as the direct path it is weighed against.
  if (s.relayed && inEnvelope) s.relayRttMs = rttMs;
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
