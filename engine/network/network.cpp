// The network object: construction, start, stop, destruction, re-joins and the four tuning setters.
#include "engine/network/network.h"

#include <cstdlib>
#include <cstring>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/node/node.h"

namespace qm {

Network::Network(Node* owner, const NetworkConfig& cfg) : node(owner), config(cfg) {
  wireIndex.store(config.index);
  // The callback captures `this`, so the writer has to be stopped before the object goes, as the
  // destructor does.
  tunWriter.SetWriter([this](const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                             size_t count) { WriteQueuedFrame(vnet, subnet, mask, parts, count); });
  // The proxy limiter keeps the rate it had at construction; later changes are stored and reported only.
  double rate = config.proxyRateKbps > 0 ? static_cast<double>(config.proxyRateKbps) * 1000.0 / 8.0 : 0.0;
  // The bucket holds one second of traffic and starts full, but never less than 1500 bytes when a
  // rate is set. 8000 kbps gives 1000000 bytes per second and the same burst; 8 kbps gives 1000
  // per second with the burst raised to 1500.
  double burst = rate * 1000.0 / 1000.0;
  if (rate > 0 && burst < 1500) burst = 1500;
  proxyBucket.rateBytesPerSec = rate;
  proxyBucket.burstBytes = burst;
  proxyBucket.tokens = burst;
  proxyBucket.lastMs = SteadyMs();
  proxyBucket.configured = true;
  proxyPeerLimit = config.proxyPeers;
  // The id becomes part of a file name: only a well-formed id gets a baseline file.
  if (node && !node->dataDir.empty() && IsValidNetworkId(config.id)) {
    baselinePath = node->dataDir;
    char last = baselinePath.back();
    if (last != '/' && last != '\\') baselinePath += '/';
    baselinePath += "txbaseline-" + config.id + ".dat";
  }
}

Network::~Network() {
  // Stop returns at once for a network that is not running, so the writer, the thread and the
  // adapter are shut down again below. The joinable check makes the repetition harmless after a
  // full Stop.
  Stop();
  tunWriter.Stop();
  if (tunThread.joinable()) tunThread.join();
  std::unique_lock<std::shared_mutex> io(adapterIoMutex);
  adapter.Close();
}

bool Network::Start() {
  if (running.load()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Restored before `running` turns true, so whoever sees the network running and then takes
    // `mutex` finds the baselines loaded.
    RestoreTxBaselines();
    running.store(true);
    stateText = "connecting";
  }
  EngineLog(Info, "网络 %s (%s) 启动", config.name.c_str(), config.id.c_str());
  return true;
}

void Network::Stop() {
  // The exchange lets a single caller do the teardown; a second one returns immediately, possibly
  // before the first has finished.
  if (!running.exchange(false)) return;
  tunRunning.store(false);
  {
    std::lock_guard<std::mutex> adapterLock(adapterMutex);
    // Joined before `mutex` is taken, because the TUN thread takes it on its data path and would
    // otherwise wait for us while we wait for it.
    if (tunThread.joinable()) tunThread.join();
    tunWriter.Stop();
    std::unique_lock<std::shared_mutex> io(adapterIoMutex);
    adapter.Close();
  }
  std::lock_guard<std::mutex> lock(mutex);
  ReserveTxBaselines();
  SaveTxBaselines();
  // Destroys the session objects, so a pointer from FindSession must not be kept beyond the lock.
  sessions.clear();
  ipToAddress.clear();
  stateText = "stopped";
}

// The seven fields copied back are those set through SetRelayOptions and SetForceRelay; their
// values in `fresh` are ignored. A new setting that must survive a re-join has to be added to this
// list.
void Network::UpdateConfig(const NetworkConfig& fresh) {
  std::lock_guard<std::mutex> lock(mutex);
  NetworkConfig copy = fresh;
  copy.directWaitMs = config.directWaitMs;
  copy.relayRateKbps = config.relayRateKbps;
  copy.relaySlots = config.relaySlots;
  copy.proxyEnabled = config.proxyEnabled;
  copy.proxyRateKbps = config.proxyRateKbps;
  copy.proxyPeers = config.proxyPeers;
  copy.forceRelay = config.forceRelay;
  config = copy;
  wireIndex.store(config.index);
}

// Out-of-range arguments mean "leave as it is": negative for the relay rate, slots and proxy
// count, zero or negative for the wait and the proxy rate. `proxyEnabled` is always applied.
bool Network::SetRelayOptions(int32_t relayRateKbps, int32_t relaySlots, int32_t directWaitMs, bool proxyEnabled,
                              int32_t proxyRateKbps, int32_t proxyPeers) {
  std::lock_guard<std::mutex> lock(mutex);
  if (relayRateKbps >= 0) config.relayRateKbps = relayRateKbps;
  if (relaySlots >= 0) config.relaySlots = relaySlots;
  if (directWaitMs > 0) config.directWaitMs = directWaitMs;
  config.proxyEnabled = proxyEnabled;
  if (proxyRateKbps > 0) config.proxyRateKbps = proxyRateKbps;
  if (proxyPeers >= 0) {
    config.proxyPeers = proxyPeers;
    proxyPeerLimit = proxyPeers;
  }
  for (auto& [address, session] : sessions) session->relayBucket.configured = false;
  EngineLog(Info, "中继参数：限速 %d kbps / 并发 %d / 直连等待 %d ms / 代理 %s(%d kbps, %d 个)", config.relayRateKbps,
            config.relaySlots, config.directWaitMs, config.proxyEnabled ? "开" : "关", config.proxyRateKbps,
            config.proxyPeers);
  return true;
}

bool Network::SetPathOptions(int32_t directMarginMs, int32_t relayCooldownMs, int32_t punchWindowMs,
                             int32_t punchRounds, int32_t punchIntervalMs) {
  std::lock_guard<std::mutex> lock(mutex);
  if (directMarginMs >= 1) config.directMarginMs = directMarginMs;
  if (relayCooldownMs >= 0) config.relayCooldownMs = relayCooldownMs;
  if (punchWindowMs > 0) config.punchWindowMs = punchWindowMs;
  if (punchRounds > 0) config.punchRounds = punchRounds;
  if (punchIntervalMs >= 1) config.punchIntervalMs = punchIntervalMs;
  EngineLog(Info, "选路参数：直连余量 %d ms / 冷却 %d ms / 打洞窗口 %d ms × %d 轮 × %d ms", config.directMarginMs,
            config.relayCooldownMs, config.punchWindowMs, config.punchRounds, config.punchIntervalMs);
  return true;
}

bool Network::SetForceRelay(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  config.forceRelay.clear();
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;
    // The list is replaced as a whole, so an empty text clears it. A line is kept even if it is no
    // valid address; only the session reset below needs it parsed.
    config.forceRelay.push_back(line);
    NodeAddress address;
    if (!ParseNodeAddress(line, address)) continue;
    PeerSession* session = FindSession(address);
    if (!session) continue;
    session->state = 0;
    session->candidates.clear();
    session->relayed = false;
    session->agent = NodeAddress();
  }
  return true;
}

bool Network::SetPermission(bool allowLan, bool allowInternet, int32_t maxPeers, const std::string& portLines) {
  std::lock_guard<std::mutex> lock(mutex);
  config.allowLan = allowLan;
  config.allowInternet = allowInternet;
  config.maxPeers = maxPeers;
  std::memset(blockedPorts, 0, sizeof(blockedPorts));
  for (const std::string& line : SplitLines(portLines)) {
    // atoi semantics, but without its undefined behaviour on overflow: strtol saturates.
    long value = std::strtol(line.c_str(), nullptr, 10);
    // One bit per port, 32 to a word, in the layout IsPortBlocked reads: port 443 is bit 27 of
    // word 13. Text without a leading number gives 0 and is skipped, as is 70000.
    if (value >= 1 && value <= 65535) blockedPorts[value / 32] |= 1u << (value % 32);
  }
  return true;
}

}  // namespace qm
