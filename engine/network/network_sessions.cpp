// A network's session lookups, session creation, starting counters and the sending-counter baseline file.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "platform/atomic_file.h"

namespace qm {

PeerSession& Network::GetOrCreateSession(const NodeAddress& address) {
  auto it = sessions.find(address);
  if (it != sessions.end()) return *it->second;
  auto session = std::make_unique<PeerSession>();
  session->address = address;
  session->network = this;
  FillRandom16(session->sessionBytes);
  if (node) session->sendCounter = &node->sendCounters.For(address);
  session->txCounter = InitialSendCounter(address);
  session->replay.Clear();
  PeerSession& ref = *session;
  sessions.emplace(address, std::move(session));
  return ref;
}

PeerSession* Network::FindSession(const NodeAddress& address) {
  auto it = sessions.find(address);
  return it == sessions.end() ? nullptr : it->second.get();
}

PeerSession* Network::FindSessionByIp(uint32_t hostOrderIp) {
  auto it = ipToAddress.find(hostOrderIp);
  return it == ipToAddress.end() ? nullptr : FindSession(it->second);
}

uint32_t Network::InitialSendCounter(const NodeAddress& address) {
  uint32_t c = static_cast<uint32_t>(WallClockMs31());
  auto it = baselines.find(address);
  if (it != baselines.end() && it->second > c) c = it->second;
  if (c == 0) c = 1;
  // The counter is one per peer for the whole node: never start below what any network already used.
  if (node) c = node->sendCounters.Start(address, c);
  uint32_t& stored = baselines[address];
  if (c > stored) stored = c;
  return c;
}

bool Network::NextSendCounter(PeerSession& session, uint32_t& counter) {
  uint32_t next = 0;
  bool ok = true;
  if (session.sendCounter) {
    ok = session.sendCounter->Next(next);
  } else {
    ok = session.txCounter != UINT32_MAX;
    next = session.txCounter + 1;
  }
  if (!ok) {
    if (!session.counterExhausted) {
      session.counterExhausted = true;
      if (node) node->SetLastError("发往 " + FormatNodeAddress(session.address) + " 的发送序号已用尽，停止加密发送");
    }
    return false;
  }
  session.txCounter = next;
  counter = next;
  return true;
}

void Network::RestoreTxBaselines() {
  baselines.clear();
  if (baselinePath.empty()) return;
  BaselineMap read;
  if (!ReadBaselineFile(baselinePath, read) || read.empty()) return;
  baselines = read;
  if (node) {
    // Once a record of this process used the counter, it is the true last value: a reservation stored since
    // (by this process) would only burn values.
    for (const auto& [address, value] : baselines) {
      SendCounterTable::Counter& counter = node->sendCounters.For(address);
      if (!counter.RecordStarted()) counter.Raise(value);
    }
  }
  EngineLog(Info, "恢复发送序号基线 %zu 个对端（%s）", baselines.size(), baselinePath.c_str());
}

bool Network::ReserveTxBaselines() {
  bool changed = false;
  for (const auto& [address, session] : sessions) {
    // The node-wide counter may be ahead of this network's own use of it.
    uint32_t used = session->txCounter;
    if (node) used = std::max(used, node->sendCounters.Last(address));
    uint32_t v = ReservedBaseline(used, kBaselineReserve);
    auto it = baselines.find(address);
    if (it == baselines.end()) {
      baselines.emplace(address, v);
      changed = true;
    } else if (v > it->second) {
      it->second = v;
      changed = true;
    }
  }
  return changed;
}

bool Network::WriteTxBaselines(const std::vector<std::pair<NodeAddress, uint32_t>>& pairs) {
  if (baselinePath.empty()) return false;
  std::lock_guard<std::mutex> lock(baselineFileMutex_);
  // A copy taken earlier (by the tick) must never replace higher values that a later write (the stop) stored.
  BaselineMap merged = baselinesWritten_;
  for (const auto& [address, value] : pairs) {
    uint32_t& slot = merged[address];
    if (value > slot) slot = value;
  }
  std::string text;
  char line[32];
  for (const auto& [address, value] : merged) {
    std::snprintf(line, sizeof(line), "%s %u\n", FormatNodeAddress(address).c_str(), value);
    text += line;
  }
  // The file guards against counter reuse after a crash: written whole to a temporary file, flushed, then renamed.
  std::string error;
  if (!platform::WriteFileAtomically(baselinePath, text.data(), text.size(), 0600, error)) return false;
  baselinesWritten_ = merged;
  return true;
}

void Network::SaveTxBaselines() {
  std::vector<std::pair<NodeAddress, uint32_t>> pairs(baselines.begin(), baselines.end());
  if (WriteTxBaselines(pairs)) {
    lastBaselineSaveMs = SteadyMs();
    baselinesDirty = false;
  }
}

void Network::NoteOpenFailure(PeerSession& s, uint8_t packetType, uint64_t now) {
  static std::atomic<uint32_t> failures{0};
  s.failedDecrypts += 1;
  if (s.failedDecrypts < kOpenFailuresToIdle) {
    uint32_t count = ++failures;
    if (now - s.decryptFailLogMs > kOpenFailureLogMs) {
      s.decryptFailLogMs = now;
      EngineLog(Info, "数据帧解密失败（来源 %s，类型 %u，累计 %u），连续 3 帧即回登记态", s.ip.c_str(),
                static_cast<unsigned>(packetType), count);
    }
    return;
  }
  bool repeated = false;
  if (s.lastMismatchMs != 0 && now - s.lastMismatchMs < kMismatchRepeatMs) {
    repeated = true;
    s.lastMismatchMs = now;
    s.mismatchCount = std::min(s.mismatchCount + 1, kMismatchCountMax);
    uint64_t backoff = kMismatchBackoffBaseMs << s.mismatchCount;
    s.silentUntilMs = now + std::min(backoff, kMismatchBackoffMaxMs);
  } else {
    s.lastMismatchMs = now;
  }
  if (now - s.dropLogMs > kDropLogMs) {
    s.dropLogMs = now;
    EngineLog(Warning, "会话 %s 连续 %d 帧解密失败，判定密钥失配 → 回登记态%s（有数据再握手）", s.ip.c_str(),
              s.failedDecrypts, repeated ? "，反复失配，转入静默退避" : "");
  }
  s.ResetToIdle();
  s.failedDecrypts = 0;
}

}  // namespace qm
