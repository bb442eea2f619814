// Applying the controller's view of a network (its settings and its member list) to the network object.
#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace qm {
namespace {

// Routes as the adapter may take them: strictly parsed and re-formatted; anything else is left out.
std::vector<std::string> RoutesFromJson(const JsonValue& routes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < routes.Size(); ++i) {
    std::string route = CanonicalCidr(routes.At(i).AsString());
    if (!route.empty()) out.push_back(route);
  }
  return out;
}

// A zero mask means that no overlay is known; without that test every IPv4 address would match,
// since anything & 0 equals a net of 0.
bool IsOverlayIpv4(const Endpoint& e, uint32_t net, uint32_t mask) {
  return e.IsIpv4() && mask != 0 && (e.Ipv4() & mask) == net;
}

}  // namespace

void Network::RecomputeOverlay() {
  overlayNet = 0;
  overlayMask = 0;
  const size_t slash = config.subnet.find('/');
  if (slash == std::string::npos) return;
  uint32_t base = 0;
  if (!ParseIpv4Exact(config.subnet.substr(0, slash), base)) return;
  const long prefix = std::strtol(config.subnet.c_str() + slash + 1, nullptr, 10);
  // Text without a leading number reads as 0 here, so it ends like /0: no overlay.
  if (prefix <= 0) return;
  if (prefix >= 33) {
    overlayMask = 0xFFFFFFFFu;
    overlayNet = base;
    return;
  }
  // /32 is chosen separately because shifting a 32-bit value by 32 is undefined.
  overlayMask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  overlayNet = base & overlayMask;
}

// Holds the mutex throughout, as ApplyMember takes no lock itself. Settings go first so that
// members are filtered against the new subnet; an n that is no object still lets the member list
// through.
void Network::ApplyControllerState(const JsonValue& n, const JsonValue& members) {
  std::lock_guard<std::mutex> lock(mutex);
  RefreshLanTables();
  if (n.IsObject()) {
    const std::string ip = CanonicalIpv4(n.GetString("ip"));
    if (!ip.empty() && ip != config.ip) config.ip = ip;
    const std::string name = n.GetString("name");
    if (!name.empty()) config.name = name;
    if (n.Has("subnet")) {
      // A subnet that does not read keeps the one in force: dropping it would switch the overlay filters off.
      const std::string subnet = CanonicalCidr(n.Get("subnet").AsString());
      if (!subnet.empty()) {
        config.subnet = subnet;
      } else if (n.Get("subnet").Dump() != malformedSubnetLogged) {
        // Keeping the rejected text makes a controller that repeats it cost one warning, not one
        // per update.
        malformedSubnetLogged = n.Get("subnet").Dump();
        EngineLog(Warning, "控制器下发的子网无法解析（%s），沿用 %s", n.Get("subnet").Dump().c_str(),
                  config.subnet.empty() ? "（无）" : config.subnet.c_str());
      }
    }
    const JsonValue& index = n.Get("index");
    if (index.kind == JsonKind::Number) {
      // Keeps the low 16 bits, so 65537 becomes 1.
      config.index = static_cast<uint16_t>(index.AsInt64() & 0xFFFF);
      wireIndex.store(config.index);
    }
    config.allowManaged = n.Get("allowManaged").AsBool(config.allowManaged);
    config.allowInternet = n.Get("allowInternet").AsBool(config.allowInternet);
    config.allowLan = n.Get("allowLan").AsBool(config.allowLan);
    const JsonValue& maxPeers = n.Get("maxPeers");
    if (maxPeers.kind == JsonKind::Number) config.maxPeers = maxPeers.AsInt();
    const JsonValue& routes = n.Get("routes");
    // An array replaces the whole list, and an empty one clears it; any other kind leaves the
    // routes alone.
    if (routes.kind == JsonKind::Array) config.routes = RoutesFromJson(routes);
    const std::string status = n.GetString("status");
    if (!status.empty()) {
      stateText = status;
      if (status == "authorized" || status == "online") authorized = true;
    }
  }
  // Without an array no session is touched, whereas an empty array drops them all.
  if (!members.IsArray()) return;
  // Mark and sweep: ApplyMember sets the flag again for each member named, and the loop after it
  // removes the sessions still unmarked.
  for (auto& [address, session] : sessions) session->listed = false;
  const std::vector<Endpoint> local = CollectLocalEndpoints(node->UdpPort());
  RecomputeOverlay();
  const uint64_t now = SteadyMs();
  for (size_t i = 0; i < members.Size(); ++i) ApplyMember(members.At(i), local, now);
  for (auto it = sessions.begin(); it != sessions.end();) {
    PeerSession& s = *it->second;
    if (s.listed) {
      ++it;
      continue;
    }
    if (s.state != 0) {
      EngineLog(Info, "成员 %s(%s) 已不在控制器名单内，丢弃本地会话", s.ip.c_str(),
                FormatNodeAddress(s.address).c_str());
    }
    uint32_t ip = 0;
    if (ParseIpv4Exact(s.ip, ip)) {
      // The address may have passed to another member in this same update. The entry goes only if
      // it still points at the leaving one, or the new holder would lose its mapping.
      auto mapped = ipToAddress.find(ip);
      if (mapped != ipToAddress.end() && mapped->second == s.address) ipToAddress.erase(mapped);
    }
    // proxyPeersAccepted is not adjusted here; ReleaseEndedProxyClients recounts it from this set
    // before OnProxyRequest grants a slot. This must come before the erase, as s refers to the
    // session being removed.
    proxyServed.erase(s.address);
    it = sessions.erase(it);
  }
}

// Creates or updates the session of one listed member. The caller holds the mutex and has already
// refreshed the overlay net and mask.
void Network::ApplyMember(const JsonValue& m, const std::vector<Endpoint>& local, uint64_t now) {
  NodeAddress address;
  if (!ParseNodeAddress(m.GetString("address"), address)) return;
  if (address == node->identity.address) return;
  PeerSession& s = GetOrCreateSession(address);
  s.ip = CanonicalIpv4(m.GetString("ip"));
  s.name = m.GetString("name");
  s.platform = m.GetString("platform");
  s.listed = true;
  uint32_t ip = 0;
  if (!ParseIpv4Exact(s.ip, ip)) ip = 0;
  // Packets to an address the member left still reach it (the table keeps it until another member takes it), but
  // packets from the member count only from its current one.
  s.overlayIp = ip;
  if (ip != 0) ipToAddress[ip] = address;
  const std::vector<Endpoint> before = s.candidates;
  const std::vector<Endpoint> endpoints = EndpointListFromJson(m.Get("endpoints"));
  const std::vector<Endpoint> localEndpoints = EndpointListFromJson(m.Get("localEndpoints"));
  std::vector<uint16_t> ports;
  for (const Endpoint& e : endpoints) ports.push_back(e.Port());
  for (const Endpoint& e : localEndpoints) ports.push_back(e.Port());
  // Drops candidates whose port the member no longer reports, whatever their address: with ports
  // 4000 and 5000 reported, one on 4000 stays and one on 6000 goes. If no ports are reported, all
  // stay.
  if (!ports.empty()) {
    std::vector<Endpoint> kept;
    for (const Endpoint& c : s.candidates) {
      bool listedPort = false;
      for (uint16_t p : ports) listedPort = listedPort || p == c.Port();
      if (listedPort) kept.push_back(c);
    }
    s.candidates = kept;
  }
  const Endpoint publicEndpoint = node->PublicEndpoint();
  auto offer = [&](const Endpoint& e) {
    if (IsOverlayIpv4(e, overlayNet, overlayMask)) return;
    for (const Endpoint& own : local) {
      if (own.SameAddress(e)) return;
    }
    // Compared with its port, unlike the local addresses above: a member behind the same NAT
    // shares the public address but has another port.
    if (publicEndpoint.valid && publicEndpoint == e) return;
    if (s.candidates.size() >= kMaxCandidates) return;
    AddUniqueEndpoint(s.candidates, e);
  };
  // The order matters once kMaxCandidates is near: IPv6 goes before IPv4, and within each the
  // local endpoints first, so later ones are left out.
  for (const Endpoint& e : localEndpoints) if (e.IsIpv6()) offer(e);
  for (const Endpoint& e : endpoints) if (e.IsIpv6()) offer(e);
  for (const Endpoint& e : localEndpoints) if (e.IsIpv4()) offer(e);
  for (const Endpoint& e : endpoints) if (e.IsIpv4()) offer(e);
  // Other endpoints are another chance for the direct path: its attempts start again at their first pace.
  if (s.candidates != before) s.directMisses = 0;
  const Endpoint* lanCandidate = nullptr;
  if (lanTables.Ipv4Count() > 0 || lanTables.Ipv6Count() > 0) {
    for (const Endpoint& c : s.candidates) {
      if (IsLanEndpoint(c)) {
        lanCandidate = &c;
        break;
      }
    }
  }
  if (lanCandidate) {
    if (!s.lanHint) {
      EngineLog(Info, "对端 %s 候选 %s 与本机同网段，等直连帧验证后再锁直连", s.ip.c_str(),
                lanCandidate->ToString().c_str());
    }
    s.lanHint = true;
  } else {
    s.lanHint = false;
  }
  // A missing "online" counts as offline, a missing "allowed" as allowed.
  s.online = m.Get("online").AsBool(false);
  s.allowed = m.Get("allowed").AsBool(true);
  // The session stays listed and so survives the sweep, but returns to idle with its queue and
  // byte count emptied together.
  if (!s.allowed) {
    s.state = 0;
    s.wanted = false;
    s.queue.Clear();
    s.queuedBytes = 0;
    return;
  }
  if (s.online) {
    // Links just those idle sessions that something already wants; being online is not enough by
    // itself.
    if (s.state == 0 && s.wanted && !s.candidates.empty()) {
      s.silentUntilMs = 0;
      s.mismatchCount = 0;
      s.wantedSinceMs = now;
      s.state = 1;
      // DecideRelay measures the wait for a direct path from this moment.
      s.linkStartMs = now;
      s.lastHandshakeMs = 0;
      SendHandshake(s, false, false, nullptr, false);
      EngineLog(Info, "按需建链 %s（%s）", s.ip.c_str(), "待处理任务");
    }
    return;
  }
  // Recent traffic outweighs the controller's word: a session that received something 8000 ms ago
  // stays up, at 8001 ms it is dropped.
  if (s.state == 2 && (s.lastRxMs == 0 || now - s.lastRxMs > 8000)) {
    EngineLog(Info, "对端 %s 已被控制器判定下线，会话立即置离线", s.ip.c_str());
    s.state = 0;
    // With this cleared, the member's return does not relink until something asks for it again.
    s.wanted = false;
    s.lastRxMs = 0;
    s.linkStartMs = 0;
    s.probeOutstanding = false;
  } else if (s.state == 1) {
    EngineLog(Info, "对端 %s 握手中已下线，停止握手", s.ip.c_str());
    s.state = 0;
    s.wanted = false;
    s.linkStartMs = 0;
    s.lastRxMs = 0;
    s.lastProbeMs = 0;
  }
}

}  // namespace qm
