// The controller heartbeat of one network: every five seconds it reports the node and takes back the relay pool,
// the public endpoint, the member list and the network's settings.
#include <mutex>

#include "engine/base/engine_log.h"
#include "engine/controller/controller_client.h"
#include "engine/network/network.h"
#include "engine/network/network_constants.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Process-wide, touched only by heartbeat threads; guarded anyway since several nodes may run in one process.
std::mutex g_summaryMutex;
// Guarded by g_summaryMutex. Once set it stays set, so the missing relay part is logged once per
// process, not once per network.
bool g_noRelayNoted = false;
// The last relay summary logged, under the same mutex. A heartbeat whose summary equals it logs
// nothing.
std::string g_relaySummary;

// Absent fields fall back to 0, or to -1 for the round-trip time, so an unmeasured relay differs
// from one at 0 ms. The port keeps its low 16 bits: 65536 becomes 0, which the pool loop in
// Heartbeat skips. The enabled flag is left to the caller.
RelayServer RelayFromJson(const JsonValue& e) {
  RelayServer r;
  r.id = e.Get("id").AsInt(0);
  r.host = e.GetString("host");
  r.port = static_cast<uint16_t>(e.Get("port").AsInt64(0) & 0xFFFF);
  r.token = e.GetString("token");
  r.capacity = e.Get("capacity").AsInt(0);
  r.weight = e.Get("weight").AsInt(0);
  r.loadPct = e.Get("loadPct").AsInt(0);
  r.loadSessions = e.Get("loadSessions").AsInt(0);
  r.rttMs = e.Get("rtt").AsInt(-1);
  return r;
}

}  // namespace

// Takes the network mutex itself in short scopes, so the caller must not hold it. The HTTP request
// runs between those scopes, and a slow controller does not block other users of the mutex.
void Network::Heartbeat(uint64_t now) {
  if (now - lastHeartbeatMs < kHeartbeatPeriodMs) return;
  // Stamped before the request, so a failed heartbeat also waits a full period before the next
  // try.
  lastHeartbeatMs = now;
  const ControllerSettings settings = node->Controller();
  JsonValue body = JsonValue::MakeObject();
  body.SetString("address", node->identity.addressText);
  body.Set("endpoints", EndpointListToJson({node->PublicEndpoint()}));
  body.Set("localEndpoints", EndpointListToJson(CollectLocalEndpoints(node->UdpPort())));
  {
    std::lock_guard<std::mutex> lock(mutex);
    body.SetString("networkId", config.id);
    if (relay.enabled && !relay.host.empty()) body.SetString("relay", relay.host + ":" + std::to_string(relay.port));
    body.SetNumber("rxBytes", static_cast<int64_t>(rxBytes));
    body.SetNumber("txBytes", static_cast<int64_t>(txBytes));
  }
  body.SetString("token", settings.token);
  ControllerResult result = ControllerPostJson(settings, "/api/v1/network/heartbeat", body);
  if (!result.ok) {
    EngineLog(Debug, "心跳失败: %s", result.error.c_str());
    // Only these three statuses count as a refusal. Other failures, such as a 500, leave the
    // sessions running.
    if (result.status == 401 || result.status == 403 || result.status == 404) {
      std::lock_guard<std::mutex> lock(mutex);
      // Tears down and warns only on the change from authorized, so repeated refusals stay quiet.
      if (authorized) {
        authorized = false;
        stateText = "unauthorized";
        for (auto& [address, s] : sessions) {
          // The keys and the peer's public key stay in place, so a later valid handshake with the
          // same key takes the reuse branch of OnHandshake and returns the state to 2 without
          // resetting counters.
          s->state = 0;
          s->linkStartMs = 0;
          s->lastRxMs = 0;
          s->probeOutstanding = false;
        }
        EngineLog(Warning, "控制器拒绝本机（HTTP %d），已自动断开: %s", result.status, result.error.c_str());
      }
    }
    return;
  }
  const JsonValue& reply = result.body;
  const JsonValue& relayPart = reply.Get("relay");
  if (!relayPart.IsObject()) {
    // The relay and pool already in use are kept; only the log flag changes here.
    std::lock_guard<std::mutex> lock(g_summaryMutex);
    if (!g_noRelayNoted) {
      g_noRelayNoted = true;
      DiagLog("控制器心跳无 relay 字段（body keys 里没有对象 relay）");
    }
  } else {
    RelayServer inUse;
    size_t poolSize = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      RelayServer single;
      single.host = relayPart.GetString("host");
      single.port = static_cast<uint16_t>(relayPart.Get("port").AsInt64(0) & 0xFFFF);
      single.token = relayPart.GetString("token");
      single.enabled = relayPart.Get("enabled").AsBool(false) && !single.host.empty();
      const JsonValue& list = relayPart.Get("list");
      if (list.IsArray() && list.Size() > 0) {
        std::vector<RelayServer> pool;
        for (size_t i = 0; i < list.Size(); ++i) {
          RelayServer r = RelayFromJson(list.At(i));
          if (r.host.empty() || r.port == 0) continue;
          r.enabled = true;
          pool.push_back(r);
        }
        const JsonValue& highWater = relayPart.Get("highWater");
        // The pool may be empty here if every entry lacked a host or port. A highWater that is not
        // a number counts as 80.
        ChooseRelay(pool, highWater.kind == JsonKind::Number ? highWater.AsInt(80) : 80);
      } else {
        relayPool.clear();
        relayPoolIndex = 0;
        // A changed single relay is registered with on the next tick, as a changed pool entry is.
        if (single.host != relay.host || single.port != relay.port || single.token != relay.token) {
          lastRelayRegisterMs = 0;
        }
        relay = single;
      }
      // Copied under the lock so that SetRelay and the logging below can run without it.
      inUse = relay;
      poolSize = relayPool.size();
    }
    node->SetRelay(inUse);
    std::string summary = inUse.host + ":" + std::to_string(inUse.port) + (inUse.enabled ? "/on" : "/off") + "/" +
                          std::to_string(poolSize);
    std::lock_guard<std::mutex> lock(g_summaryMutex);
    // The summary has the form host:port/on/3, with the pool size last. It leaves out the token,
    // so a changed token alone is not logged.
    if (summary != g_relaySummary) {
      g_relaySummary = summary;
      DiagLog("控制器下发中继 %s:%u enabled=%d token=%u 候选=%u 台", inUse.host.c_str(),
              static_cast<unsigned>(inUse.port), inUse.enabled ? 1 : 0, static_cast<unsigned>(inUse.token.size()),
              static_cast<unsigned>(poolSize));
    }
  }
  const JsonValue& you = reply.Get("you");
  // The controller's view of the public endpoint is taken only while observedCount is zero.
  if (you.IsObject() && observedCount.load() == 0) {
    Endpoint endpoint;
    if (ParseEndpoint(you.GetString("endpoint"), endpoint)) node->SetPublicEndpoint(endpoint);
  }
  // Runs after every accepted reply, with or without a relay part, and with the mutex released.
  ApplyControllerState(reply.Get("network"), reply.Get("members"));
}

}  // namespace qm
