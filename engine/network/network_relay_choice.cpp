// The network's relay choice from the controller's pool, the relay in force, the per-session relay rate limit,
// the count of relayed sessions and the relay server's back-pressure notice.
#include <iterator>
#include <mutex>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace qm {
namespace {

std::mutex g_poolSummaryMutex;
std::string g_poolSummary;

}  // namespace

RelayServer Network::CurrentRelay() const { return relay.enabled ? relay : node->Relay(); }

void Network::ChooseRelay(const std::vector<RelayServer>& pool, int32_t highWater) {
  relayHighWater = highWater >= 1 && highWater <= 100 ? highWater : 80;
  relayPool = pool;
  relayPoolIndex = 0;
  // The first entry below the mark; entries found gone are passed over while another one is left (a pool that
  // still lists a dead relay first would otherwise undo every failover at the next heartbeat).
  const uint64_t now = SteadyMs();
  for (auto it = relayGone.begin(); it != relayGone.end();) {
    it = now < it->second.untilMs ? std::next(it) : relayGone.erase(it);
  }
  bool found = false;
  for (int pass = 0; pass < 3 && !found; ++pass) {
    for (size_t i = 0; i < pool.size(); ++i) {
      const bool gone = RelayMarkedGone(pool[i], now);
      const bool below = pool[i].loadPct < relayHighWater;
      if ((pass == 0 && below && !gone) || (pass == 1 && !gone) || (pass == 2 && below)) {
        relayPoolIndex = i;
        found = true;
        break;
      }
    }
  }
  if (pool.empty()) {
    if (relay.enabled) EngineLog(Warning, "控制器下发的中转池为空，服务器中转停用");
    relay = RelayServer();
    return;
  }
  const RelayServer& chosen = pool[relayPoolIndex];
  if (chosen.host != relay.host || chosen.port != relay.port || chosen.token != relay.token) lastRelayRegisterMs = 0;
  relay = chosen;
  if (pool.size() > 1) {
    std::string summary;
    for (const RelayServer& r : pool) {
      summary += r.host + ":" + std::to_string(r.port) + "(" + std::to_string(r.loadPct) + "%) ";
    }
    std::lock_guard<std::mutex> lock(g_poolSummaryMutex);
    if (summary != g_poolSummary) {
      g_poolSummary = summary;
      DiagLog("控制器下发 %u 台中转，选第 %u 台 %s:%u（负载 %d%%，水位 %d%%）", static_cast<unsigned>(pool.size()),
              static_cast<unsigned>(relayPoolIndex + 1), chosen.host.c_str(), static_cast<unsigned>(chosen.port),
              chosen.loadPct, relayHighWater);
    }
  }
}

int Network::CountRelayedSessions() const {
  int n = 0;
  for (const auto& [address, s] : sessions) n += s->relayed && s->state == 2 ? 1 : 0;
  return n;
}

bool Network::ConsumeRelayBudget(PeerSession& s, size_t bytes, uint64_t now) {
  if (!s.relayed) return true;
  if (!s.relayBucket.configured) s.relayBucket.Configure(config.relayRateKbps, config.relayBurstMs, now);
  if (s.relayBucket.TryConsume(bytes, now)) return true;
  s.throttledCount += 1;
  dropped += 1;
  return false;
}

}  // namespace qm
