// A network's status document with one entry per member, and its diagnostics document.
#include "engine/json/json_value.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// A default-constructed address stands for no agent, the value OnRttReply stores when a session
// leaves the relay or falls back to the server relay.
bool IsZero(const NodeAddress& a) { return a == NodeAddress(); }

// Takes no lock of its own: the session's fields are read in place, so the caller must hold the
// network mutex, as StatusJson does.
JsonValue MemberStatus(const PeerSession& s) {
  JsonValue m = JsonValue::MakeObject();
  // Falling back to the relay in OnRttReply leaves the confirmed endpoint set, so this can stay
  // true for a relayed member.
  const bool verified = s.confirmedEndpointValid && s.confirmedEndpoint.valid;
  m.SetString("address", FormatNodeAddress(s.address));
  m.SetBool("agent", s.peerProxyCapable);
  // front() on an empty vector is undefined, so a member without candidates gets an empty string.
  m.SetString("candidate", s.candidates.empty() ? std::string() : s.candidates.front().ToString());
  m.SetBool("connected", s.state == 2);
  // Only present when it happened, so the document keeps its usual shape.
  if (s.counterExhausted) m.SetBool("counterExhausted", true);
  // Needs all three conditions: a member in state 2 with a confirmed endpoint but relayed set
  // reports direct false, verified true and relay true.
  m.SetBool("direct", s.state == 2 && !s.relayed && verified);
  m.SetString("endpoint", verified ? s.confirmedEndpoint.ToString() : std::string());
  m.SetString("ip", s.ip);
  m.SetString("name", s.name);
  m.SetBool("online", s.online);
  m.SetString("platform", s.platform);
  m.SetBool("presence", s.online);
  m.SetBool("relay", s.relayed);
  // Negative means no round trip has been measured through the relay; OnRttReply reads it the same
  // way.
  m.SetNumber("relayRtt", s.relayRttMs);
  // Empty off the relay, "server" when relayed without an agent, otherwise the agent's address.
  m.SetString("relayVia", !s.relayed ? std::string() : IsZero(s.agent) ? std::string("server")
                                                                         : FormatNodeAddress(s.agent));
  m.SetNumber("rtt", s.rttMs);
  m.SetNumber("rxBytes", static_cast<int64_t>(s.rxBytes));
  m.SetNumber("state", s.state);
  // Frames that ConsumeRelayBudget refused for this member; each one also adds to the network's
  // dropped total.
  m.SetNumber("throttled", static_cast<int64_t>(s.throttledCount));
  m.SetNumber("txBytes", static_cast<int64_t>(s.txBytes));
  m.SetBool("verified", verified);
  return m;
}

}  // namespace

JsonValue Network::StatusJson() {
  // Held until return, so sessions and pool stay consistent within one document; a caller already
  // holding this mutex would deadlock.
  std::lock_guard<std::mutex> lock(mutex);
  JsonValue n = JsonValue::MakeObject();
  n.SetBool("allowInternet", config.allowInternet);
  n.SetBool("allowLan", config.allowLan);
  n.SetString("controller", config.controller);
  n.SetString("id", config.id);
  n.SetNumber("index", static_cast<int32_t>(config.index));
  n.SetString("ip", config.ip);
  n.SetNumber("maxPeers", config.maxPeers);
  JsonValue members = JsonValue::MakeArray();
  for (const auto& [address, session] : sessions) {
    if (session->listed) members.Push(MemberStatus(*session));
  }
  n.Set("members", members);
  n.SetString("name", config.name);
  n.SetNumber("relayHighWater", relayHighWater);
  // The network's own relay entry, not CurrentRelay(): while it is disabled, the node's relay may
  // carry traffic without showing here.
  n.SetString("relayHost", relay.host);
  JsonValue pools = JsonValue::MakeArray();
  for (size_t i = 0; i < relayPool.size(); ++i) {
    const RelayServer& r = relayPool[i];
    JsonValue p = JsonValue::MakeObject();
    p.SetNumber("capacity", r.capacity);
    p.SetString("host", r.host);
    // Matched by position, so of two entries with the same host and port only one is marked.
    p.SetBool("inUse", i == relayPoolIndex);
    p.SetNumber("loadPct", r.loadPct);
    p.SetNumber("port", static_cast<int32_t>(r.port));
    p.SetNumber("sessions", r.loadSessions);
    pools.Push(p);
  }
  n.Set("relayPools", pools);
  n.SetNumber("relayPort", static_cast<int32_t>(relay.port));
  n.SetNumber("rxBytes", static_cast<int64_t>(rxBytes));
  n.SetString("status", stateText);
  n.SetString("subnet", config.subnet);
  n.SetBool("tun", tunRunning.load());
  n.SetNumber("txBytes", static_cast<int64_t>(txBytes));
  return n;
}

JsonValue Network::DiagnosticsJson() {
  std::lock_guard<std::mutex> lock(mutex);
  JsonValue d = JsonValue::MakeObject();
  d.SetString("adapter", "Quelmora");
  d.SetNumber("dropped", static_cast<int64_t>(dropped));
  d.SetString("lastError", lastError);
  d.SetString("network", config.id);
  // Counts unlisted sessions too, so it can exceed the number of members in StatusJson.
  d.SetNumber("peers", static_cast<int64_t>(sessions.size()));
  d.SetString("relay", relay.enabled ? relay.host + ":" + std::to_string(relay.port) : std::string());
  d.SetBool("relayAgent", config.proxyEnabled);
  d.SetNumber("relayAgentKbps", config.proxyRateKbps);
  d.SetNumber("relayAgentPeers", config.proxyPeers);
  d.SetNumber("relayForwarded", static_cast<int64_t>(relayForwarded));
  // CountRelayedSessions walks the session map without locking and relies on the lock above. It
  // counts only state 2: three relayed sessions with one still in state 1 give 2.
  d.SetNumber("relayInUse", CountRelayedSessions());
  d.SetNumber("relayRateKbps", config.relayRateKbps);
  d.SetNumber("relayRefused", static_cast<int64_t>(relayRefused));
  d.SetNumber("relayServing", static_cast<int64_t>(proxyServed.size()));
  d.SetNumber("relaySlots", config.relaySlots);
  d.SetNumber("rxBytes", static_cast<int64_t>(rxBytes));
  d.SetNumber("rxPackets", static_cast<int64_t>(rxPackets));
  d.SetBool("tun", tunRunning.load());
  d.SetNumber("txBytes", static_cast<int64_t>(txBytes));
  d.SetNumber("txPackets", static_cast<int64_t>(txPackets));
  return d;
}

}  // namespace qm
