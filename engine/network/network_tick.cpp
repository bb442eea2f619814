// The clock of one joined network, called about every 100 ms: relay registration, baseline saves, every
// session's state machine (handshake retries, give-up, held frames, idle close, probes, timeouts, flapping) and the
// adapter retry.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "engine/base/engine_log.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/network/network_constants.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Drives the links by comparing one clock value with the time stamps kept in the network and its
// sessions. State 0 is idle, 1 is a link being built and 2 an established one; a timeout here
// moves 2 back to 1, and giving up or idling moves a session to 0. The session pass holds `mutex`,
// which the TUN thread also takes to route frames. Slow work, such as writing baselines or
// reopening the adapter, is decided under that lock and done after it is released.
std::atomic<uint64_t> g_lastTickDiagMs{0};

bool IsZero(const NodeAddress& a) { return a == NodeAddress(); }

// The pause of a relayed session's direct attempts (`base` while the direct path may still answer).
uint64_t DirectRetryMs(uint64_t base, const PeerSession& s, uint32_t maxDoublings) {
  // The first kDirectBackoffFreeMisses misses cost nothing; each further one doubles the pause
  // until maxDoublings is reached. Two misses beyond the free ones give base << 2, four times the
  // base, if the cap allows it.
  const uint32_t over = s.directMisses > kDirectBackoffFreeMisses ? s.directMisses - kDirectBackoffFreeMisses : 0;
  return base << std::min(over, maxDoublings);
}

void FallBackToIdle(PeerSession& s) {
  s.state = 0;
  s.linkStartMs = 0;
  s.queue.Clear();
  s.queuedBytes = 0;
}

}  // namespace

void Network::Tick(uint64_t now) {
  RegisterWithRelay(now);
  AskRelayInUse(now);
  QueryGoneRelays(now);

  std::vector<std::pair<NodeAddress, uint32_t>> toWrite;
  bool write = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (now - lastBaselineSaveMs > kBaselineCheckMs) {
      if (ReserveTxBaselines()) baselinesDirty = true;
      if (baselinesDirty) {
        // Copied so that the write below runs without `mutex`. If the write fails, the dirty flag
        // and the old save time both stay, so the next tick tries again.
        toWrite.assign(baselines.begin(), baselines.end());
        write = true;
      } else {
        lastBaselineSaveMs = now;
      }
    }
  }
  if (write && WriteTxBaselines(toWrite)) {
    std::lock_guard<std::mutex> lock(mutex);
    lastBaselineSaveMs = now;
    baselinesDirty = false;
  }

  bool adapterDue = false;
  bool readdress = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t lastDiag = g_lastTickDiagMs.load();
    // The stamp is shared by the whole process, so when several networks tick together the
    // exchange lets one of them write the line.
    if (now - lastDiag > kTickDiagLineMs && g_lastTickDiagMs.compare_exchange_strong(lastDiag, now)) {
      DiagLog("tick 心跳 目标 %zu 个，中继 %s，tun=%d，status=%s，本地 IP=%s", sessions.size(),
              relay.enabled ? "开" : "关", tunRunning.load() ? 1 : 0, stateText.c_str(), config.ip.c_str());
    }
    for (auto& [address, owned] : sessions) {
      PeerSession& s = *owned;
      // Compares with the state last logged, so changes made by other threads, or later in this
      // pass, are reported on the next tick.
      if (s.state != s.reportedState) {
        if (s.state == 2) {
          std::string way = !s.relayed ? std::string("直连")
                            : !IsZero(s.agent) ? FormatNodeAddress(s.agent)
                                               : std::string("服务器");
          EngineLog(Info, "会话 %s 状态 %d→%d（中继 %s，经 %s）", s.ip.c_str(), s.reportedState, s.state,
                    s.relayed ? "开" : "关", way.c_str());
        } else {
          EngineLog(Info, "会话 %s 状态 %d→%d", s.ip.c_str(), s.reportedState, s.state);
        }
        s.reportedState = s.state;
      }
      const uint64_t directPause = DirectRetryMs(kDirectProbeWhileRelayedMs, s, kDirectProbeBackoffMaxDoublings);
      const uint64_t punchPause = DirectRetryMs(kPunchRequestMs, s, kPunchBackoffMaxDoublings);
      if (s.state == 1) {
        // With neither a candidate nor a relay, the rest of the state 1 handling is skipped,
        // including the give-up check.
        if (s.candidates.empty() && !s.relayed) continue;
        if (!s.wanted) {
          FallBackToIdle(s);
          continue;
        }
        // A link started after this pass read the clock (TUN thread, receive thread) is not 30 s old.
        if (s.linkStartMs != 0 && now > s.linkStartMs && now - s.linkStartMs > kOnDemandGiveUpMs) {
          EngineLog(Warning, "按需建链 %s 30 秒未打通，暂时放弃（下次有任务再试）", s.ip.c_str());
          s.wanted = false;
          FallBackToIdle(s);
          continue;
        }
        if (now - s.lastHandshakeMs > kHandshakeRetryMs) {
          DecideRelay(s, now);
          SendHandshake(s, false, false, nullptr, false);
        }
        if (s.relayed) {
          if (!s.candidates.empty() && now - s.directProbeSentMs > directPause &&
              now >= s.relayOnlyUntilMs) {
            s.directProbeSentMs = now;
            const NodeAddress agent = s.agent;
            // Clearing `relayed` for one call sends this handshake by the direct path. It is
            // restored together with `agent` before `mutex` is released, so the TUN thread never
            // routes a frame by the temporary value.
            s.relayed = false;
            SendHandshake(s, false, false, nullptr, false);
            s.relayed = true;
            s.agent = agent;
          }
          if (!s.candidates.empty() && now >= s.relayOnlyUntilMs && now - s.lastPunchMs > punchPause) {
            StartCoordinatedPunch(s, now);
          }
        }
        if (s.punchNextMs != 0 && now >= s.punchNextMs) PunchRound(s, now);
        continue;
      }
      if (s.state != 2) continue;
      if (!s.queue.Empty()) {
        // These are the packets OnTunFrameRouted queued while the state was 1.
        std::deque<std::vector<uint8_t>> frames = s.queue.TakeAll();
        s.queuedBytes = 0;
        for (const auto& frame : frames) SendData(s, frame.data(), frame.size());
        EngineLog(Info, "会话 %s 链路就绪，补发暂存包 %zu 个", s.ip.c_str(), frames.size());
      }
      if (config.idleCloseMs > 0 && s.lastActivityMs != 0 &&
          s.lastActivityMs + static_cast<uint64_t>(config.idleCloseMs) < now) {
        SendIdleClose(s);
        EngineLog(Info, "会话 %s 空闲 %llu 分钟，按需关闭（下次有流量自动重建）", s.ip.c_str(),
                  static_cast<unsigned long long>((now - s.lastActivityMs) / 60000));
        s.ResetToIdle();
        continue;
      }
      if (s.lastActivityMs != 0 && now - s.lastActivityMs < kProbeActivityMs &&
          now - s.lastProbeMs > kProbeIntervalMs) {
        uint32_t counter = 0;
        std::vector<uint8_t> probe;
        uint8_t stamp[8];
        // Little-endian, lowest byte first: a clock of 0x0102 is stored as 02 01 followed by six
        // zero bytes.
        for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(now >> (8 * i));
        // The order matters: the counter goes into the sealed packet, and the relay budget is
        // charged by the sealed size. If a step fails, lastProbeMs stays as it was and the next
        // tick tries again.
        if (NextSendCounter(s, counter) &&
            SealPacket(probe, PacketType::Probe, config.index, node->identity.address, s.address, counter,
                       s.sendCipher, stamp, sizeof(stamp)) &&
            ConsumeRelayBudget(s, probe.size(), now)) {
          SendToPeer(s, probe, false);
          s.lastProbeMs = now;
          s.probeOutstanding = true;
        }
      }
      if (config.proxyEnabled && now - s.lastCapabilitySentMs > kCapabilityIntervalMs) {
        SendProxyCapability(s);
        s.lastCapabilitySentMs = now;
      }
      if (s.relayed) {
        if (!s.candidates.empty() && now - s.directProbeSentMs > directPause &&
            now >= s.relayOnlyUntilMs) {
          // Stamped before the attempt, so a probe that cannot be sealed still waits out the full
          // pause. directProbeMs below is set only once a probe was handed to the send.
          s.directProbeSentMs = now;
          uint32_t counter = 0;
          std::vector<uint8_t> probe;
          uint8_t stamp[8];
          for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(now >> (8 * i));
          if (NextSendCounter(s, counter) &&
              SealPacket(probe, PacketType::Probe, config.index, node->identity.address, s.address, counter,
                         s.sendCipher, stamp, sizeof(stamp))) {
            const NodeAddress agent = s.agent;
            s.relayed = false;
            SendToPeer(s, probe, false);
            s.relayed = true;
            s.agent = agent;
            s.directProbeMs = now;
          }
        }
        if (!s.candidates.empty() && now >= s.relayOnlyUntilMs && now - s.lastPunchMs > punchPause) {
          StartCoordinatedPunch(s, now);
        }
      }
      if (s.punchNextMs != 0 && now >= s.punchNextMs) PunchRound(s, now);
      const bool recentData = s.lastActivityMs != 0 && now - s.lastActivityMs < kProbeActivityMs;
      // A session without recent data gets no regular probes, so silence from its peer proves
      // little; it is allowed the idle-close time instead. With idle close disabled, the peer
      // timeout applies throughout.
      const uint64_t limit =
          recentData || config.idleCloseMs < 1 ? kPeerTimeoutMs : static_cast<uint64_t>(config.idleCloseMs);
      // The receive thread may stamp lastRxMs after `now` was read; without the `<` test the
      // unsigned difference would wrap and reset a live session.
      if (s.lastRxMs != 0 && s.lastRxMs < now && now - s.lastRxMs > limit) {
        EngineLog(Warning, "对端 %s 超时 %llu ms，会话重置（最近已收 counter %u）", s.ip.c_str(),
                  static_cast<unsigned long long>(now - s.lastRxMs), s.replay.highest);
        // Only a direct path that broke soon after it came up counts as a flap. At kFlapLimit the
        // count restarts from zero and relayOnlyUntilMs holds back direct probes and punches until
        // the cooldown ends.
        if (!s.relayed && s.directSinceMs != 0 && now - s.directSinceMs < kFlapWindowMs) {
          s.flapCount += 1;
          if (s.flapCount >= kFlapLimit) {
            s.relayOnlyUntilMs = now + static_cast<uint64_t>(config.relayCooldownMs);
            s.flapCount = 0;
            EngineLog(Warning, "对端 %s 直连反复抖动（%llu ms 内再次中断），20 分钟内只走中继", s.ip.c_str(),
                      static_cast<unsigned long long>(now - s.directSinceMs));
          }
        }
        s.directSinceMs = 0;
        s.directVerified = false;
        s.directProbeMs = 0;
        s.sameLan = false;
        s.state = 1;
        // Restarts the give-up clock, so the rebuild gets its full time from this moment.
        s.linkStartMs = now;
      }
      // A timeout above has zeroed directSinceMs, so a flap counted in this pass is not forgiven
      // in the same pass.
      if (!s.relayed && s.directSinceMs != 0 && now - s.directSinceMs > kFlapForgiveMs && s.flapCount != 0) {
        s.flapCount = 0;
      }
    }
    if (authorized && !tunRunning.load() && !tunSwitchedOff.load() && !config.ip.empty() && running.load() &&
        now - adapterRetryAtMs > adapterRetryDelayMs) {
      // Stamped before the attempt, so the delay runs from its start.
      adapterRetryAtMs = now;
      adapterDue = true;
    }
    if (tunRunning.load() && !tunSwitchedOff.load() && !tunAddress.empty() && !config.ip.empty() &&
        tunAddress != config.ip && running.load()) {
      EngineLog(Info, "成员地址已变更 %s -> %s，重新配置网卡", tunAddress.c_str(), config.ip.c_str());
      readdress = true;
    }
  }
  if (readdress) {
    std::string error;
    // Must run without `mutex`: it takes that lock itself and joins the TUN thread, which needs it
    // too. A failed reopening leaves tunRunning false, which hands the adapter to the retry path
    // of later ticks.
    if (!ReapplyTunAddress(error)) {
      EngineLog(Warning, "启用网卡失败: %s", error.c_str());
      std::lock_guard<std::mutex> lock(mutex);
      adapterRetryAtMs = now;
      adapterRetryDelayMs = kAdapterRetryInitialMs;
    }
    return;
  }
  if (!adapterDue) return;
  std::string error;
  const bool ok = EnableTun(true, error);
  if (!ok) EngineLog(Warning, "启用网卡失败: %s", error.c_str());
  std::lock_guard<std::mutex> lock(mutex);
  if (ok) {
    stateText = "online";
    adapterRetryDelayMs = kAdapterRetryInitialMs;
  } else {
    // Each failure doubles the wait up to kAdapterRetryMaxMs: a delay of d becomes 2d, then 4d.
    // Success returns it to the initial value.
    adapterRetryDelayMs = std::min(adapterRetryDelayMs * 2, kAdapterRetryMaxMs);
  }
}

}  // namespace qm
