// What a network does with relay servers: registration and endpoint queries, envelopes, failover to the next pool
// entry, the relay decision of a handshaking session, observed-endpoint answers and back-pressure notices.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/network/network.h"
#include "engine/network/relay_proxy_constants.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Back-pressure notices of every network, thinned like the engine's other frequent events.
std::atomic<uint32_t> g_backPressureNotices{0};

bool IsZeroAddress(const NodeAddress& a) { return a == NodeAddress(); }

std::string TokenBytes(const RelayServer& r) {
  return r.token.size() > kRelayTokenMaxBytes ? r.token.substr(0, kRelayTokenMaxBytes) : r.token;
}

}  // namespace

bool Network::RelayEndpoint(const RelayServer& r, Endpoint& out) {
  if (!r.enabled || r.host.empty()) return false;
  // Relayed traffic asks for the relay's endpoint per datagram: the last few host texts parsed on this thread
  // are kept with their result, so the text is parsed once per relay and not per packet.
  struct Parsed {
    std::string host;
    uint16_t port = 0;
    bool ok = false;
    Endpoint endpoint;
  };
  constexpr size_t kKept = 4;
  thread_local Parsed kept[kKept];
  thread_local size_t next = 0;
  for (const Parsed& k : kept) {
    if (k.port == r.port && !k.host.empty() && k.host == r.host) {
      if (k.ok) out = k.endpoint;
      return k.ok;
    }
  }
  Endpoint e;
  const bool ok = ParseEndpoint(JoinHostPort(r.host, r.port), e) && e.valid;
  Parsed& slot = kept[next++ % kKept];
  slot.host = r.host;
  slot.port = r.port;
  slot.ok = ok;
  slot.endpoint = e;
  if (ok) out = e;
  return ok;
}

bool Network::IsRelayEndpoint(const Endpoint& source) const {
  Endpoint e;
  return RelayEndpoint(CurrentRelay(), e) && e == source;
}

bool Network::IsAnyRelayEndpoint(const Endpoint& source) const {
  Endpoint e;
  if (RelayEndpoint(relay, e) && e == source) return true;
  if (RelayEndpoint(node->Relay(), e) && e == source) return true;
  for (const RelayServer& r : relayPool) {
    if (RelayEndpoint(r, e) && e == source) return true;
  }
  return false;
}

bool Network::RelayMarkedGone(const RelayServer& r, uint64_t now) const {
  auto it = relayGone.find(JoinHostPort(r.host, r.port));
  return it != relayGone.end() && now < it->second.untilMs;
}

bool Network::FailoverRelay() {
  if (relayPool.size() <= 1) return false;
  const uint64_t now = SteadyMs();
  if (lastRelayFailoverMs != 0 && now - lastRelayFailoverMs < kRelayFailoverMinMs) return false;
  lastRelayFailoverMs = now;
  const RelayServer old = relay;
  // The next entry, passing over those found gone (the plain next one when every other is).
  uint64_t next = (relayPoolIndex + 1) % relayPool.size();
  for (size_t step = 1; step < relayPool.size(); ++step) {
    const uint64_t candidate = (relayPoolIndex + step) % relayPool.size();
    if (!RelayMarkedGone(relayPool[candidate], now)) {
      next = candidate;
      break;
    }
  }
  relayPoolIndex = next;
  relay = relayPool[relayPoolIndex];
  lastRelayRegisterMs = 0;
  EngineLog(Warning, "中转 %s:%u 发不出去，切到 %s:%u（负载 %d%%）", old.host.c_str(),
            static_cast<unsigned>(old.port), relay.host.c_str(), static_cast<unsigned>(relay.port), relay.loadPct);
  return true;
}

void Network::OnRelayUnreachable(const Endpoint& destination, const Endpoint& answeredBy, int error) {
  // "Nothing listens on that port" can only come from the relay's host itself; "host or network unreachable"
  // comes from a router on the way.
  if (error == ECONNREFUSED && answeredBy.valid && !answeredBy.SameAddress(destination)) return;
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t now = SteadyMs();
  const RelayServer r = CurrentRelay();
  Endpoint relayEndpoint;
  if (!RelayEndpoint(r, relayEndpoint) || relayEndpoint != destination) {
    // The answer to a query of a relay found gone: it still is.
    for (auto& [hostPort, gone] : relayGone) {
      Endpoint e;
      if (ParseEndpoint(hostPort, e) && e == destination) gone.untilMs = now + kRelayGoneHoldMs;
    }
    return;
  }
  GoneRelay& gone = relayGone[JoinHostPort(r.host, r.port)];
  gone.untilMs = now + kRelayGoneHoldMs;
  gone.lastQueryMs = now;
  gone.token = TokenBytes(r);
  FailoverRelay();
}

void Network::QueryGoneRelays(uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [hostPort, gone] : relayGone) {
    if (now < gone.lastQueryMs || now - gone.lastQueryMs < kRelayRegisterIntervalMs) continue;
    Endpoint to;
    if (!ParseEndpoint(hostPort, to) || !to.valid) continue;
    gone.lastQueryMs = now;
    const auto* token = reinterpret_cast<const uint8_t*>(gone.token.data());
    std::vector<uint8_t> query;
    BuildPacket(query, PacketType::ObservedEndpoint, config.index, node->identity.address, NodeAddress(), 0, token,
                gone.token.size(), kPacketFlagEndpointQuery);
    node->SendRaw(query.data(), query.size(), to);
  }
}

void Network::SendViaRelay(const std::vector<uint8_t>& datagram, PeerSession& session) {
  const RelayServer r = CurrentRelay();
  if (!r.enabled || r.host.empty()) return;
  Endpoint to;
  // A host and port that do not parse never reach a socket and never count as a failed send.
  if (!RelayEndpoint(r, to)) return;
  // The envelope's length field is 16 bits; a larger inner datagram cannot be carried.
  if (datagram.size() > kMaxPacketPayload) return;
  // One envelope buffer per sending thread, reused.
  thread_local std::vector<uint8_t> envelope;
  BuildPacket(envelope, PacketType::Envelope, config.index, node->identity.address, session.address, 0,
              datagram.data(), datagram.size(), kPacketFlagEnvelope);
  if (!node->SendRaw(envelope.data(), envelope.size(), to)) FailoverRelay();
}

void Network::RegisterWithRelay(uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex);
  const RelayServer r = CurrentRelay();
  if (!r.enabled || r.host.empty()) return;
  if (lastRelayRegisterMs != 0 && now - lastRelayRegisterMs < kRelayRegisterIntervalMs) return;
  const std::string hostPort = JoinHostPort(r.host, r.port);
  Endpoint to;
  if (!RelayEndpoint(r, to)) {
    // Said once per relay: the next tick tries again and would repeat the line every 100 ms otherwise.
    if (lastRelayRegisterMs == 0 && relayParseFailureLogged != hostPort) {
      relayParseFailureLogged = hostPort;
      DiagLog("登记失败：中继地址解析不了 %s:%u", r.host.c_str(), static_cast<unsigned>(r.port));
    }
    return;
  }
  relayParseFailureLogged.clear();
  const std::string token = TokenBytes(r);
  const auto* tokenData = reinterpret_cast<const uint8_t*>(token.data());
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, PacketType::RelayRegister, config.index, node->identity.address, NodeAddress(), 0, tokenData,
              token.size(), 0);
  if (node->SendRaw(datagram.data(), datagram.size(), to)) {
    if (lastRelayRegisterMs == 0) {
      EngineLog(Info, "已向中继服务器 %s:%u 登记（令牌%s）", r.host.c_str(), static_cast<unsigned>(r.port),
                token.empty() ? "空" : "已配置");
      DiagLog("登记包已发出 -> %s:%u（令牌 %u 字节）", r.host.c_str(), static_cast<unsigned>(r.port),
              static_cast<unsigned>(token.size()));
    }
    std::vector<uint8_t> query;
    BuildPacket(query, PacketType::ObservedEndpoint, config.index, node->identity.address, NodeAddress(), 0,
                tokenData, token.size(), kPacketFlagEndpointQuery);
    node->SendRaw(query.data(), query.size(), to);
    lastRelayRegisterMs = now;
    lastRelayAskMs = now;
    return;
  }
  if (lastRelayRegisterMs == 0) DiagLog("登记包发送失败（SendRaw 返回 false）-> %s", to.ToString().c_str());
  FailoverRelay();
}

void Network::AskRelayInUse(uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex);
  if (lastRelayAskMs != 0 && now >= lastRelayAskMs && now - lastRelayAskMs < kRelayLivenessQueryMs) return;
  // Only members with relayed sessions ask. Those through an agent count too: the member at the other end may
  // still send through the relay server, and this node must follow it to the next one when it dies.
  bool relayed = false;
  for (const auto& [address, s] : sessions) {
    if (s->state == 2 && s->relayed) {
      relayed = true;
      break;
    }
  }
  if (!relayed) return;
  const RelayServer r = CurrentRelay();
  Endpoint to;
  if (!RelayEndpoint(r, to)) return;
  lastRelayAskMs = now;
  const std::string token = TokenBytes(r);
  std::vector<uint8_t> query;
  BuildPacket(query, PacketType::ObservedEndpoint, config.index, node->identity.address, NodeAddress(), 0,
              reinterpret_cast<const uint8_t*>(token.data()), token.size(), kPacketFlagEndpointQuery);
  node->SendRaw(query.data(), query.size(), to);
}

void Network::DecideRelay(PeerSession& s, uint64_t now) {
  // A link started after the caller read the clock has not waited at all.
  if (s.state != 1 || s.relayed || now < s.linkStartMs) return;
  const uint64_t elapsed = now - s.linkStartMs;
  const uint64_t wait = static_cast<uint64_t>(std::max<int32_t>(config.directWaitMs, 0));
  if (elapsed < wait || (s.sameLan && elapsed < kSameLanDirectWaitFactor * wait)) return;
  if (!IsZeroAddress(s.pendingAgent)) {
    if (now < s.pendingAgentUntilMs) return;
    s.pendingAgent = NodeAddress();
  }
  const int n = CountRelayedSessions();
  if (config.relaySlots > 0 && n >= config.relaySlots) {
    if (now - s.lastRelayLogMs > kRelayDecisionLogMs) {
      s.lastRelayLogMs = now;
      EngineLog(Warning, "与 %s 需要中继，但并发令牌已用满（%d/%d），继续试直连", FormatNodeAddress(s.address).c_str(),
                n, config.relaySlots);
    }
    return;
  }
  const NodeAddress agent = ChooseProxyAgent(s);
  if (!IsZeroAddress(agent)) {
    s.pendingAgent = agent;
    s.pendingAgentUntilMs = now + kProxyAnswerWaitMs;
    s.triedAgents.push_back(agent);
    RequestProxy(agent, s);
    return;
  }
  const RelayServer r = CurrentRelay();
  if (!r.enabled || r.host.empty()) return;
  s.relayed = true;
  s.agent = NodeAddress();
  s.directSinceMs = 0;
  s.relayedSinceMs = now;
  s.relayBucket.Configure(config.relayRateKbps, config.relayBurstMs, now);
  if (now - s.lastRelayLogMs > kRelayDecisionLogMs) {
    s.lastRelayLogMs = now;
    EngineLog(Warning, "与 %s 直连 %llu ms 未通、网内无可用代理，改走服务器中继 %s:%u（源端限速 %d kbps）",
              FormatNodeAddress(s.address).c_str(), static_cast<unsigned long long>(elapsed), r.host.c_str(),
              static_cast<unsigned>(r.port), config.relayRateKbps);
  }
}

void Network::OnObservedEndpoint(const ParsedPacket& p, const Endpoint& source) {
  if (p.header.flags & kPacketFlagEndpointQuery) return;
  if (p.payloadLength < kObservedEndpointPayload) return;
  const uint8_t* b = p.payload;
  const uint32_t ip = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const uint16_t port = static_cast<uint16_t>(b[4] | (b[5] << 8));
  if (ip == 0 || port == 0) return;
  const Endpoint observed = Endpoint::FromIpv4(ip, port);
  const Endpoint previous = node->PublicEndpoint();
  const bool changed = !previous.valid || previous != observed;
  int32_t countBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the relay in use may tell this node its public endpoint.
    // A relay found gone answers: it is back, and the relay choices take it again (its answer tells nothing
    // else unless it is the relay in use).
    for (auto it = relayGone.begin(); it != relayGone.end(); ++it) {
      Endpoint e;
      if (ParseEndpoint(it->first, e) && e == source) {
        relayGone.erase(it);
        break;
      }
    }
    if (!IsRelayEndpoint(source)) return;
    if (observedPort != 0 && observedPort != port) observedPortChanges += 1;
    observedIp = ip;
    observedPort = port;
    countBefore = observedCount.fetch_add(1);
    const uint64_t now = SteadyMs();
    if (observedPortChanges >= kNatWarningPortChanges && now - lastNatWarningMs > kNatWarningIntervalMs) {
      lastNatWarningMs = now;
      EngineLog(Warning, "中继两次以上看到不同公网端口（%u 次），疑似对称型 NAT，打洞成功率会明显下降",
                static_cast<unsigned>(observedPortChanges));
    }
  }
  if (changed) {
    node->SetPublicEndpoint(observed);
    EngineLog(Info, "中继观测到本机公网端点 %s（原 %s）", observed.ToString().c_str(),
              previous.valid ? previous.ToString().c_str() : "未知");
  } else if (countBefore == 0) {
    EngineLog(Info, "中继观测到本机公网端点 %s（与控制器一致）", observed.ToString().c_str());
  }
}

void Network::OnRelayBackPressure(const ParsedPacket& p, const Endpoint& source) {
  int32_t rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the relay in use may ask for a lower rate; anyone else could flood the log with it.
    if (!IsRelayEndpoint(source)) return;
    rate = config.relayRateKbps;
  }
  uint32_t v = 0;
  if (p.payloadLength >= kBackPressurePayload) {
    v = uint32_t{p.payload[0]} | (uint32_t{p.payload[1]} << 8) | (uint32_t{p.payload[2]} << 16) |
        (uint32_t{p.payload[3]} << 24);
  }
  if (!ShouldLogOccurrence(++g_backPressureNotices)) return;
  EngineLog(Warning, "中继回压：服务器建议降到 %d bps，本端限速 %d kbps 保持不变", static_cast<int>(v / 1000), rate);
}

}  // namespace qm
