// The one entry point of every datagram of a joined network: envelopes, path bookkeeping, the routing by type,
// opening sealed packets, the replay window and the hand-over of data packets to the virtual adapter.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "engine/adapter/ethernet_frame.h"
#include "engine/adapter/frame_offload.h"
#include "engine/adapter/tun_constants.h"
#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace qm {
namespace {

// The packet the receive thread is to write to the adapter once the network lock is released: the adapter write
// hands the packet to the kernel's stack, which would otherwise run with the lock held while the TUN thread waits
// for it. The packet stays in the thread's plaintext buffer until then.
struct PendingTunWrite {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t subnet = 0;
  uint32_t mask = 0;
  // The bytes stay where they are until the receive batch is flushed (an opened-ahead plaintext): the batch
  // refers to them instead of copying them.
  bool stable = false;
  // Its TCP checksum was found valid where it was opened.
  bool tcpChecksumValid = false;
};
thread_local PendingTunWrite g_pendingTunWrite;

// The receive batch of the calling thread (see Network::SetTunBatching).
struct TunBatch {
  bool on = false;
  Network* owner = nullptr;
  // The bytes the batch's stable packets lie in, lent to the adapter writers instead of copied.
  WriteLoan* loan = nullptr;
  // Whether the calling thread may write the batch itself where the writer has nothing queued.
  bool writeHere = false;
  uint32_t subnet = 0;
  uint32_t mask = 0;
  TcpCoalescer coalescer;
};
thread_local TunBatch g_tunBatch;

// Process-wide occurrence counters of the receive side, used for log thinning.
std::atomic<uint32_t> g_delivered{0}, g_spoofed{0}, g_foreignOverlay{0}, g_tunWriteFailed{0}, g_replayed{0},
    g_notReady{0}, g_unknownOpenFailures{0};

void LogTunQueueDrop(size_t length, uint64_t dropped) {
  if (ShouldLogOccurrence(static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX)))) {
    EngineLog(Warning, "网卡写队列已满，丢弃 %u 字节（累计 %llu 个）", static_cast<unsigned>(length),
              static_cast<unsigned long long>(dropped));
  }
}

bool IsZero(const NodeAddress& a) { return a == NodeAddress(); }

std::string Ipv4Text(const uint8_t* p) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return buf;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Ports that other overlay networks use; their traffic is never carried inside this one.
bool IsOtherOverlayPortNumber(uint32_t port) { return port == 9993 || port == 59100; }

}  // namespace

void Network::OnPacket(const ParsedPacket& p, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                       const OpenedAhead* ahead) {
  const PacketType type = p.header.type;
  if (type == PacketType::Envelope) {
    // Relay servers and agents wrap once: an envelope that came out of an envelope is dropped.
    if (!IsZero(agent) || viaRelay) return;
    ParsedPacket inner;
    if (p.payloadLength == 0 || !ParsePacket(p.payload, p.payloadLength, inner)) return;
    if (p.header.destination == node->identity.address) {
      NodeAddress via;
      bool fromRelay = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        via = FindMemberByEndpoint(source);
        fromRelay = IsZero(via) && IsAnyRelayEndpoint(source);
      }
      // An envelope from neither a member nor a relay of the network is nobody's to deliver. Any enabled relay
      // counts, not only the one in use: members moving between pool entries keep reaching this node.
      if (!IsZero(via)) {
        OnPacket(inner, source, via, false);
      } else if (fromRelay) {
        OnPacket(inner, source, NodeAddress(), true);
      }
    } else {
      ForwardAsAgent(inner, p.header.destination, p.header.counter, source);
    }
    return;
  }
  if (type == PacketType::ObservedEndpoint) {
    OnObservedEndpoint(p, source);
    return;
  }
  // The relay server has no member record; its notice is judged by where it came from.
  if (type == PacketType::RelayBackPressure) {
    OnRelayBackPressure(p, source);
    return;
  }
  if (p.header.source == node->identity.address) return;
  const uint64_t now = SteadyMs();
  if (ahead && type == PacketType::Data && IsZero(agent) && !viaRelay) {
    OnOpenedAhead(p, source, now, *ahead);
    if (g_pendingTunWrite.data && g_pendingTunWrite.data == ahead->plaintext) {
      g_pendingTunWrite.stable = true;
      g_pendingTunWrite.tcpChecksumValid = ahead->tcpChecksumValid;
    }
  } else if (IsSealedPacketType(type)) {
    OpenSealedOutsideLock(p, source, agent, viaRelay, now);
  } else {
    std::lock_guard<std::mutex> lock(mutex);
    DispatchLocked(p, source, agent, viaRelay, now);
  }
  if (g_pendingTunWrite.data) {
    const PendingTunWrite w = g_pendingTunWrite;
    g_pendingTunWrite = PendingTunWrite();
    TunBatch& batch = g_tunBatch;
    // Collected for one write per run of segments at the end of the receive batch (one network's at a time;
    // another network's packets in the same batch are queued alone). The adapter's writer thread writes them.
    if (batch.on && adapter.Offloading() && w.length >= kIpv4MinHeaderBytes && w.length <= kMaxTunPacketBytes) {
      if (batch.owner != nullptr && batch.owner != this) {
        // Behind this network's frames already queued, so the adapter still gets them in order.
        const ByteRange whole{w.data, w.length};
        if (!tunWriter.PushParts(VnetHeader(), w.subnet, w.mask, &whole, 1, w.stable ? batch.loan : nullptr)) {
          LogTunQueueDrop(w.length, tunWriter.Dropped());
        }
        return;
      }
      if (batch.owner == this && (batch.subnet != w.subnet || batch.mask != w.mask)) FlushTunBatch();
      batch.owner = this;
      batch.subnet = w.subnet;
      batch.mask = w.mask;
      if (w.stable) {
        batch.coalescer.AddView(w.data, w.length, w.tcpChecksumValid);
      } else {
        batch.coalescer.Add(w.data, w.length);
      }
      if (batch.coalescer.Pending() >= TcpCoalescer::kMaxSegments) FlushTunBatch();
      return;
    }
    if (!WriteToTunWithSubnet(w.data, w.length, w.subnet, w.mask)) {
      const uint32_t count = ++g_tunWriteFailed;
      if (ShouldLogOccurrence(count)) {
        EngineLog(Warning, "写网卡失败（%u 字节，累计 %u 次）", static_cast<unsigned>(w.length), count);
      }
    }
  }
}

void Network::OpenSealedOutsideLock(const ParsedPacket& p, const Endpoint& source, const NodeAddress& agent,
                                    bool viaRelay, uint64_t now) {
  AesGcmKey key;
  {
    std::lock_guard<std::mutex> lock(mutex);
    PeerSession* s = FindSession(p.header.source);
    if (!s) return;
    if (s->state != 2 || p.payloadLength < kGcmTagSize || !s->receiveCipher.IsSet()) {
      // Nothing to open: the session's own rules for a packet it cannot take apply at once.
      OnSealed(*s, p, source, agent, viaRelay, now);
      return;
    }
    key = s->receiveCipher.Share();
  }
  // One plaintext buffer for the receive thread, reused: opening a packet allocates nothing once it has grown.
  thread_local std::vector<uint8_t> plaintext;
  const bool opened = OpenPacket(key, p, plaintext);
  std::lock_guard<std::mutex> lock(mutex);
  PeerSession* s = FindSession(p.header.source);
  // Opened under a key the session no longer has (a new handshake, a reset): it counts for nothing either way.
  if (!s || s->state != 2 || !key.SameAs(s->receiveCipher)) return;
  OnSealed(*s, p, source, agent, viaRelay, now, opened ? plaintext.data() : nullptr, plaintext.size(), !opened);
}

bool Network::ShareReceiveKey(const ParsedPacket& p, AesGcmKey& key) {
  // Exactly the packets OnPacket would open outside the lock, straight from a member.
  if (p.header.type != PacketType::Data || p.header.source == node->identity.address ||
      p.payloadLength < kGcmTagSize) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  PeerSession* s = FindSession(p.header.source);
  if (!s || s->state != 2 || !s->receiveCipher.IsSet()) return false;
  key = s->receiveCipher.Share();
  return true;
}

void Network::OnOpenedAhead(const ParsedPacket& p, const Endpoint& source, uint64_t now, const OpenedAhead& ahead) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    PeerSession* s = FindSession(p.header.source);
    if (!s) return;
    if (s->state != 2) {
      // The session ended since the packet was read: its own rules for a packet it cannot take apply.
      OnSealed(*s, p, source, NodeAddress(), false, now);
      return;
    }
    if (ahead.key && ahead.key->SameAs(s->receiveCipher)) {
      OnSealed(*s, p, source, NodeAddress(), false, now, ahead.opened ? ahead.plaintext : nullptr, ahead.length,
               !ahead.opened);
      return;
    }
    // Opened under a key the session no longer has: it counts for nothing, as when opened here.
    if (ahead.opened) return;
  }
  // It failed under a key replaced since (a handshake read just before it): judged afresh under the key of now.
  OpenSealedOutsideLock(p, source, NodeAddress(), false, now);
}

void Network::SetTunBatching(bool on) { g_tunBatch.on = on; }

void Network::SetTunBatchLoan(WriteLoan* loan) { g_tunBatch.loan = loan; }

void Network::SetTunBatchWriteHere(bool here) { g_tunBatch.writeHere = here; }

Network* Network::TunBatchOwner() { return g_tunBatch.owner; }

void Network::DropTunBatch() {
  TunBatch& batch = g_tunBatch;
  batch.coalescer.Flush([](const VnetHeader&, const ByteRange*, size_t) {});
  batch.owner = nullptr;
}

void Network::FlushTunBatch() {
  TunBatch& batch = g_tunBatch;
  if (batch.owner != this) return;
  batch.owner = nullptr;
  // The writer thread takes them in order; a full queue drops (TCP resends) rather than stalling the receiver.
  batch.coalescer.Flush([&](const VnetHeader& vnet, const ByteRange* parts, size_t count) {
    // Written here, without waking the writer, when nothing is queued before it: the order stays.
    if (batch.writeHere && tunWriter.Idle()) {
      WriteQueuedFrame(vnet, batch.subnet, batch.mask, parts, count);
      return;
    }
    if (tunWriter.PushParts(vnet, batch.subnet, batch.mask, parts, count, batch.loan)) return;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += parts[i].length;
    LogTunQueueDrop(length, tunWriter.Dropped());
  });
}

void Network::WriteQueuedFrame(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                               size_t count) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].length;
  {
    // The Ethernet header is made from the packet's first 20 bytes, which the first part normally holds whole.
    uint8_t first[kIpv4MinHeaderBytes] = {};
    const uint8_t* ip = parts[0].data;
    if (parts[0].length < kIpv4MinHeaderBytes) {
      size_t at = 0;
      for (size_t i = 0; i < count && at < sizeof first; ++i) {
        const size_t take = std::min(parts[i].length, sizeof first - at);
        std::memcpy(first + at, parts[i].data, take);
        at += take;
      }
      ip = first;
    }
    std::shared_lock<std::shared_mutex> io(adapterIoMutex);
    uint8_t ethernet[kEthernetHeaderBytes];
    BuildTunEthernetHeader(ip, adapter.Mac(), subnet, mask, ethernet);
    if (adapter.IsOpen() && adapter.WriteWithHeader(vnet, ethernet, parts, count)) return;
  }
  const uint32_t failures = ++g_tunWriteFailed;
  if (ShouldLogOccurrence(failures)) {
    EngineLog(Warning, "写网卡失败（%u 字节，累计 %u 次）", static_cast<unsigned>(length), failures);
  }
}

void Network::DispatchLocked(const ParsedPacket& p, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                             uint64_t now) {
  const PacketType type = p.header.type;
  // Records exist only for members that the controller lists; anything else changes nothing here.
  PeerSession* found = FindSession(p.header.source);
  if (!found) {
    if (type == PacketType::HandshakeInit || type == PacketType::HandshakeReply) {
      RefuseUnlistedHandshake(p.header.source, false, now);
    }
    return;
  }
  PeerSession& s = *found;
  switch (type) {
    case PacketType::HandshakeInit:
    case PacketType::HandshakeReply:
      OnHandshake(s, p, source, agent, viaRelay, now);
      break;
    case PacketType::Data:
    case PacketType::Probe:
    case PacketType::ProbeReply:
    case PacketType::IdleClose:
      OnSealed(s, p, source, agent, viaRelay, now);
      break;
    case PacketType::ProxyCapability:
      OnProxyCapability(s, p, now);
      break;
    case PacketType::ProxyRequest:
      OnProxyRequest(s, p, source, now);
      break;
    case PacketType::ProxyAccept:
      OnProxyAccept(s, p, now);
      break;
    case PacketType::Punch:
      // The request is plain: only the relay in use, which the member reached to ask for it, may carry one.
      // Anything else could make this node fire signed handshakes at addresses of the sender's choice.
      if ((s.state == 1 || s.state == 2) && viaRelay && IsZero(agent) && IsRelayEndpoint(source)) {
        OnPunchRequest(p, s, now);
      }
      break;
    default:
      break;
  }
}

void Network::LearnPath(PeerSession& s, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                        uint64_t now) {
  const bool directFresh = s.directVerified && !s.relayed && s.lastDirectRxMs != 0 &&
                           now - s.lastDirectRxMs < kDirectFreshMs && now >= s.relayOnlyUntilMs;
  if (!IsZero(agent)) {
    if (directFresh) return;
    if (agent != s.agent) {
      if (now - s.pathLogMs > kPathLogMs) {
        s.pathLogMs = now;
        EngineLog(Info, "对端 %s 经代理 %s 可达", FormatNodeAddress(s.address).c_str(),
                  FormatNodeAddress(agent).c_str());
      }
      s.agent = agent;
    }
    if (!s.relayed) {
      s.relayed = true;
      s.relayedSinceMs = now;
    }
  } else if (viaRelay) {
    if (directFresh) return;
    if (!s.relayed || !IsZero(s.agent)) {
      if (now - s.pathLogMs > kPathLogMs) {
        s.pathLogMs = now;
        EngineLog(Info, "对端 %s 经服务器中继可达", FormatNodeAddress(s.address).c_str());
      }
    }
    s.agent = NodeAddress();
    s.relayed = true;
    if (s.relayedSinceMs == 0) s.relayedSinceMs = now;
  } else {
    s.NoteEndpointSeen(source, now);
    s.directMisses = 0;
    if (!s.sameLan && IsLanEndpoint(source)) {
      s.sameLan = true;
      EngineLog(Info, "对端 %s 与本机在同一局域网（已验证源头 %s），优先直连、不走中继", s.ip.c_str(),
                source.ToString().c_str());
    }
  }
}

void Network::OnSealed(PeerSession& s, const ParsedPacket& p, const Endpoint& source, const NodeAddress& agent,
                       bool viaRelay, uint64_t now, const uint8_t* opened, size_t openedLength, bool openFailed) {
  const PacketType type = p.header.type;
  const bool direct = IsZero(agent) && !viaRelay;
  if (s.state != 2) {
    if (type == PacketType::Data && s.state == 0 && s.listed && s.allowed) {
      s.silentUntilMs = 0;
      s.mismatchCount = 0;
      s.wanted = true;
      s.wantedSinceMs = now;
      if (!s.candidates.empty()) {
        s.state = 1;
        s.linkStartMs = now;
        s.lastHandshakeMs = 0;
        SendHandshake(s, false, false, nullptr, false);
        EngineLog(Info, "按需建链 %s（%s）", s.ip.c_str(), "入站数据");
      }
    }
    const uint32_t count = ++g_notReady;
    if (now - s.dropLogMs > kDropLogMs) {
      s.dropLogMs = now;
      if (type == PacketType::Data) {
        EngineLog(Warning, "数据帧到达但会话未就绪，丢弃（来源 %s，状态 %u，累计 %u）", source.ToString().c_str(),
                  static_cast<unsigned>(s.state), count);
      } else {
        EngineLog(Info, "保活帧到达但会话未建立，忽略（类型 %u，来源 %s，累计 %u）", static_cast<unsigned>(type),
                  source.ToString().c_str(), count);
      }
    }
    return;
  }
  // One plaintext buffer for the receive thread, reused: opening a packet allocates nothing once it has grown.
  thread_local std::vector<uint8_t> openedHere;
  const bool failed = openFailed || (!opened && (p.payloadLength < 16 || !s.receiveCipher.IsSet() ||
                                                 !OpenPacket(s.receiveCipher, p, openedHere)));
  const uint8_t* plaintext = opened ? opened : openedHere.data();
  const size_t plaintextLength = opened ? openedLength : openedHere.size();
  if (failed) {
    // Anyone can send garbage under a member's address. Only a path that already carried authenticated traffic
    // of this session (or the relay or agent in use) may count towards tearing it down.
    if (OpenFailureCounts(s, source, agent, viaRelay)) {
      NoteOpenFailure(s, static_cast<uint8_t>(type), now);
    } else if (ShouldLogOccurrence(++g_unknownOpenFailures)) {
      EngineLog(Info, "来自未验证端点 %s 的帧解密失败，不计入会话 %s 的失配（累计 %u）", source.ToString().c_str(),
                s.ip.c_str(), g_unknownOpenFailures.load());
    }
    return;
  }
  s.failedDecrypts = 0;
  s.mismatchCount = 0;
  const bool accepted = s.replay.Accept(p.header.counter, now, s.ReplayResyncAllowed(now));
  s.lastRxMs = now;
  if (direct) s.lastDirectRxMs = now;
  if (!accepted) {
    const uint32_t count = ++g_replayed;
    if (now - s.dropLogMs > kDropLogMs) {
      s.dropLogMs = now;
      EngineLog(Info, "重复/过期帧被重放窗口丢弃（来源 %s，类型 %u，累计 %u）", s.ip.c_str(),
                static_cast<unsigned>(type), count);
    }
    return;
  }
  if (s.replay.resynced) {
    // One resynchronisation per new record of the member; the packet that caused it teaches no path.
    s.restartHandshakeMs = 0;
  } else {
    // Authenticated and fresh: the packet may teach the path now.
    LearnPath(s, source, agent, viaRelay, now);
  }
  if (direct && !s.relayed && source.valid && !s.replay.resynced) {
    // A fresh sealed packet straight from the member's endpoint proves that endpoint, also for a session that was
    // never relayed (where no direct probe would ever confirm it).
    s.confirmedEndpoint = source;
    s.confirmedEndpointValid = true;
    s.confirmedAtMs = now;
  }
  switch (type) {
    case PacketType::Data:
      DeliverData(s, plaintext, plaintextLength, now);
      break;
    case PacketType::Probe:
    case PacketType::ProbeReply: {
      // Rare (one every few seconds): the handlers take their own copy.
      thread_local std::vector<uint8_t> copy;
      copy.assign(plaintext, plaintext + plaintextLength);
      if (type == PacketType::Probe) {
        OnProbe(s, copy, source, !direct);
      } else {
        OnRttReply(s, copy, source, !direct, now);
      }
      break;
    }
    case PacketType::IdleClose:
      EngineLog(Info, "对端 %s 空闲关闭会话（按需模式，有流量会自动重建）", s.ip.c_str());
      s.ResetToIdle();
      break;
    default:
      break;
  }
}

void Network::DeliverData(PeerSession& s, const uint8_t* packet, size_t length, uint64_t now) {
  const size_t n = length;
  const uint8_t* ip = packet;
  s.lastActivityMs = now;
  const uint32_t delivered = ++g_delivered;
  const bool ipv4 = n >= 20 && (ip[0] >> 4) == 4;
  const size_t headerLength = n >= 1 ? static_cast<size_t>(ip[0] & 0x0F) * 4 : 0;
  const unsigned protocol = n >= 20 ? ip[9] : 0;
  const bool icmpTypeKnown = protocol == 1 && n >= 21;
  const unsigned icmpType = icmpTypeKnown && headerLength < n ? ip[headerLength] : 0;
  // Address texts are made only for a line that is logged: the per-packet path formats nothing.
  auto src = [&] { return n >= 20 ? Ipv4Text(ip + 12) : std::string("?"); };
  auto dst = [&] { return n >= 20 ? Ipv4Text(ip + 16) : std::string("?"); };
  if (ShouldLogOccurrence(delivered)) {
    std::string icmp = icmpTypeKnown ? " ICMP " + std::to_string(icmpType) : std::string();
    EngineLog(Info, "隧道→TUN %s→%s 协议 %u%s %u 字节（累计 %u 帧）", src().c_str(), dst().c_str(), protocol,
              icmp.c_str(), static_cast<unsigned>(n), delivered);
  }
  if (ipv4 && overlayMask != 0) {
    const uint32_t source = Be32(ip + 12);
    const uint32_t broadcast = overlayNet | ~overlayMask;
    if ((source & overlayMask) == overlayNet && source != broadcast && source != overlayNet) {
      // Inside the overlay a member speaks only from its own current address (kept as a number: no text per
      // packet).
      if (s.overlayIp == 0 || source != s.overlayIp) {
        const uint32_t count = ++g_spoofed;
        if (ShouldLogOccurrence(count)) {
          EngineLog(Warning, "丢弃伪造源地址的隧道帧：%s 冒充 %s（累计 %u）", FormatNodeAddress(s.address).c_str(),
                    src().c_str(), count);
        }
        return;
      }
    }
  }
  if (n >= 20 && protocol == 17 && headerLength >= 20 && n >= headerLength + 4) {
    const uint32_t sport = (uint32_t{ip[headerLength]} << 8) | ip[headerLength + 1];
    const uint32_t dport = (uint32_t{ip[headerLength + 2]} << 8) | ip[headerLength + 3];
    if (IsOtherOverlayPortNumber(sport) || IsOtherOverlayPortNumber(dport)) {
      const uint32_t count = ++g_foreignOverlay;
      if (ShouldLogOccurrence(count)) {
        EngineLog(Info, "隧道→TUN 不承载其它 overlay 帧 UDP %u→%u（累计 %u），丢弃", sport, dport, count);
      }
      return;
    }
  }
  if (!tunRunning.load() || n == 0) return;
  if (icmpTypeKnown) {
    EngineLog(Info, "[ICMP] 隧道→TUN %s→%s type=%u %u 字节", src().c_str(), dst().c_str(), icmpType,
              static_cast<unsigned>(n));
  }
  // Written by OnPacket once the lock is released; a failed write is counted and logged there.
  g_pendingTunWrite = PendingTunWrite{ip, n, overlayNet, overlayMask};
  rxPackets += 1;
  rxBytes += n;
  s.rxBytes += n;
}

bool Network::OpenFailureCounts(const PeerSession& s, const Endpoint& source, const NodeAddress& agent,
                                bool viaRelay) const {
  if (!IsZero(agent)) return agent == s.agent;
  if (viaRelay) return IsRelayEndpoint(source);
  if (!source.valid) return false;
  if (s.confirmedEndpointValid && s.confirmedEndpoint == source) return true;
  // Only authenticated packets note their endpoint here.
  return s.endpointSeenMs.count(source.ToString()) != 0;
}

NodeAddress Network::FindMemberByEndpoint(const Endpoint& endpoint) const {
  for (const auto& [address, session] : sessions) {
    for (const Endpoint& e : session->candidates) {
      if (e == endpoint) return address;
    }
  }
  return NodeAddress();
}

}  // namespace qm
