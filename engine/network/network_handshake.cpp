// The signed handshake: building and sending it, and verifying a received one before keys are installed.
#include <atomic>
#include <cstring>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/node_identity.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace qm {
namespace {

void PutLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::string JoinCandidates(const std::vector<Endpoint>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += list[i].ToString();
  }
  return out;
}

bool IsZero(const NodeAddress& a) { return a == NodeAddress(); }

// Process-wide counts of replayed and of forged handshakes, for log thinning.
std::atomic<uint32_t> g_replayedHandshakes{0};
std::atomic<uint32_t> g_forgedHandshakes{0};

}  // namespace

void Network::SendHandshake(PeerSession& s, bool reply, bool alsoViaRelay, const Endpoint* directEndpoint,
                            bool fanOut) {
  // A member that the controller does not allow gets no link from this side.
  if (!s.allowed) return;
  const uint64_t now = SteadyMs();
  const NodeIdentity& id = node->identity;
  std::vector<uint8_t> payload(98);
  std::memcpy(payload.data(), id.publicKey.data(), std::min<size_t>(id.publicKey.size(), 72));
  PutLe(&payload[72], config.index, 2);
  const uint64_t timestamp = static_cast<uint64_t>(WallClockMs());
  PutLe(&payload[74], timestamp, 8);
  std::memcpy(&payload[82], s.sessionBytes, 16);
  std::vector<uint8_t> transcript;
  BuildHandshakeTranscript(id.publicKey, config.index, timestamp, s.sessionBytes, id.address, transcript);
  std::vector<uint8_t> signature;
  if (!EcdsaSign(id.privateKey, transcript.data(), transcript.size(), signature) || signature.empty()) return;
  payload.insert(payload.end(), signature.begin(), signature.end());
  std::vector<uint8_t> datagram;
  BuildPacket(datagram, reply ? PacketType::HandshakeReply : PacketType::HandshakeInit, config.index, id.address,
              s.address, 0, payload.data(), payload.size(), 0);
  SendToPeer(s, datagram, fanOut);
  if (directEndpoint && directEndpoint->valid && s.relayed && !IsForceRelay(s.address)) {
    node->SendRaw(datagram.data(), datagram.size(), *directEndpoint);
  }
  if (alsoViaRelay || (s.linkStartMs != 0 && now > s.linkStartMs + kHandshakeRelayCopyAfterMs)) {
    SendViaRelay(datagram, s);
  }
  s.lastHandshakeMs = now;
  if (s.linkStartMs == 0) s.linkStartMs = now;
  if (now - s.handshakeLogMs > kHandshakeLogMs) {
    s.handshakeLogMs = now;
    EngineLog(Info, "发送握手%s给 %s(%s)，候选端点 [%s]", reply ? "应答" : "", s.ip.c_str(),
              FormatNodeAddress(s.address).c_str(), JoinCandidates(s.candidates).c_str());
  }
}

void Network::RefuseUnlistedHandshake(const NodeAddress& sender, bool disallowed, uint64_t now) {
  // Senders without a record: one warning per sender every 30 s, the table kept small.
  if (unlistedLogMs.size() > 256) unlistedLogMs.clear();
  uint64_t& last = unlistedLogMs[sender];
  if (now - last <= kHandshakeLogMs && last != 0) return;
  last = now;
  if (disallowed) {
    EngineLog(Warning, "握手被丢弃：%s 已被控制器禁止接入（allowed=false）", FormatNodeAddress(sender).c_str());
  } else {
    EngineLog(Warning, "握手被丢弃：%s 不在控制器成员表内（网络序号 %u 可猜，不能凭它入网）",
              FormatNodeAddress(sender).c_str(), static_cast<unsigned>(config.index));
  }
}

void Network::OnHandshake(PeerSession& s, const ParsedPacket& p, const Endpoint& source, const NodeAddress& agent,
                          bool viaRelay, uint64_t now) {
  // Anything of another length is no handshake: dropped before any work or log line.
  if (p.payloadLength != kHandshakePayloadSize) return;
  const std::string addressText = FormatNodeAddress(s.address);
  const unsigned type = static_cast<unsigned>(p.header.type);
  if (now < s.silentUntilMs) return;
  if (now - s.handshakeRxLogMs > kHandshakeLogMs) {
    s.handshakeRxLogMs = now;
    EngineLog(Info, "收到 %s 的握手包（类型 %u，来自 %s，负载 %u 字节）", addressText.c_str(), type,
              source.ToString().c_str(), static_cast<unsigned>(p.payloadLength));
  }
  if (!s.listed || !s.allowed) {
    RefuseUnlistedHandshake(s.address, s.listed && !s.allowed, now);
    return;
  }
  const uint8_t* pl = p.payload;
  const uint16_t theirIndex = static_cast<uint16_t>(GetLe(pl + 72, 2));
  // Anyone can send these, under any member's address: their lines are thinned process-wide.
  if (theirIndex != config.index) {
    if (ShouldLogOccurrence(++g_forgedHandshakes)) {
      EngineLog(Warning, "握手被丢弃：网络序号不一致（对端 %u，本机 %u）", static_cast<unsigned>(theirIndex),
                static_cast<unsigned>(config.index));
    }
    return;
  }
  const uint64_t timestamp = GetLe(pl + 74, 8);
  const uint64_t wall = static_cast<uint64_t>(WallClockMs());
  const uint64_t skew = wall > timestamp ? wall - timestamp : timestamp - wall;
  if (skew > kHandshakeMaxSkewMs) {
    if (ShouldLogOccurrence(++g_forgedHandshakes)) {
      EngineLog(Warning, "握手时间戳偏差过大（%llu ms）", static_cast<unsigned long long>(skew));
    }
    return;
  }
  std::vector<uint8_t> theirKey(pl, pl + 72);
  std::vector<uint8_t> transcript;
  BuildHandshakeTranscript(theirKey, theirIndex, timestamp, pl + 82, p.header.source, transcript);
  NodeAddress keyAddress;
  const bool signatureOk = EcdsaVerify(theirKey, transcript.data(), transcript.size(), pl + 98, 64);
  if (!signatureOk || !AddressFromPublicKey(theirKey, keyAddress) || keyAddress != p.header.source) {
    if (ShouldLogOccurrence(++g_forgedHandshakes)) EngineLog(Warning, "握手签名校验失败 %s", addressText.c_str());
    return;
  }
  // The address is only 40 bits of the key's hash: once a record holds a key, a different key for the same
  // address is someone else, never a rekey.
  if (!s.peerPublicKey.empty() && s.peerPublicKey != theirKey) {
    if (now - s.handshakeLogMs > kHandshakeLogMs) {
      s.handshakeLogMs = now;
      EngineLog(Warning, "握手被拒绝：%s 出示的公钥与会话已锁定的公钥不同（地址冲突或冒充）", addressText.c_str());
    }
    return;
  }
  // A handshake stays valid for the whole skew allowance, so a captured one can be sent again: one older than the
  // newest accepted is a replay. Only a newer one from a new record of the member (session bytes other than the
  // last accepted ones) lets the receive window resynchronise to a restarted counter, and only to one near its
  // signed timestamp: the transcript names no recipient, so the member's handshake to another node passes here as
  // well. The first handshake needs none, it starts the window afresh.
  if (timestamp < s.peerHandshakeTimestamp) {
    const uint32_t count = ++g_replayedHandshakes;
    if (ShouldLogOccurrence(count)) {
      EngineLog(Warning, "握手被丢弃：%s 的握手早于已接受的握手（重放，累计 %u 次）", addressText.c_str(), count);
    }
    return;
  }
  const bool sameBytes = s.peerSessionBytesKnown && std::memcmp(s.peerSessionBytes, pl + 82, 16) == 0;
  // The same handshake again (one sent over several paths, or a copy replayed from elsewhere) authenticates
  // nothing that the first did not: it teaches no path, moves no timer and is not answered.
  if (timestamp == s.peerHandshakeTimestamp && sameBytes) return;
  const bool newRecord = s.peerSessionBytesKnown && !sameBytes;
  if (timestamp > s.peerHandshakeTimestamp && newRecord) {
    s.restartHandshakeMs = now;
    s.replay.NoteRestartHandshake(timestamp);
  }
  s.peerHandshakeTimestamp = timestamp;
  std::memcpy(s.peerSessionBytes, pl + 82, 16);
  s.peerSessionBytesKnown = true;
  // Authenticated: from here on the packet may teach the path.
  s.lastVerifiedHandshakeMs = now;
  LearnPath(s, source, agent, viaRelay, now);
  const bool arrivedDirectly = IsZero(agent) && !viaRelay;
  if (!s.peerPublicKey.empty()) {
    if (s.state != 2) {
      s.state = 2;
      s.lastActivityMs = now;
      s.wanted = true;
      EngineLog(Info, "与 %s 复用既有密钥（对端公钥未变，state 补齐），不重置计数器", addressText.c_str());
    }
    s.lastRxMs = now;
  } else {
    const int32_t stateBefore = s.state;
    s.isLowerAddress = NodeAddressLess(node->identity.address, s.address);
    uint8_t secret[32];
    if (!EcdhAgree(node->identity.privateKey, theirKey, secret)) {
      EngineLog(Warning, "握手被丢弃：密钥协商失败 %s（公钥 %u 字节）", addressText.c_str(),
                static_cast<unsigned>(theirKey.size()));
      return;
    }
    uint8_t keyA[32], keyB[32];
    if (!DeriveSessionKeys(secret, s.isLowerAddress, keyA, keyB) || !s.sendCipher.Set(keyA) ||
        !s.receiveCipher.Set(keyB)) {
      s.sendCipher.Clear();
      s.receiveCipher.Clear();
      return;
    }
    std::memcpy(s.sharedSecret, secret, 32);
    std::memcpy(s.sendKey, keyA, 32);
    std::memcpy(s.receiveKey, keyB, 32);
    s.peerPublicKey = theirKey;
    s.state = 2;
    s.lastRxMs = now;
    s.lastActivityMs = now;
    s.wanted = true;
    s.wantedSinceMs = now;
    if (s.rttMs < 0) s.rttMs = 0;
    if (!arrivedDirectly) {
      s.relayed = true;
      s.directSinceMs = 0;
      s.directVerified = false;
      s.agent = agent;
    } else if (!s.relayed) {
      s.relayBucket.configured = false;
      s.agent = NodeAddress();
    }
    s.triedAgents.clear();
    s.pendingAgent = NodeAddress();
    const uint32_t oldTx = s.txCounter;
    const uint32_t oldHighest = s.replay.highest;
    s.txCounter = InitialSendCounter(s.address);
    s.replay.Clear();
    s.probeOutstanding = false;
    if (oldTx != 0 || oldHighest != 0) {
      EngineLog(Info, "换钥重置帧计数器 %s：tx %u→%u rx %u→0", addressText.c_str(), oldTx, s.txCounter, oldHighest);
    }
    stateText = "online";
    if (stateBefore != 2) {
      if (s.relayed) {
        EngineLog(Info, "与 %s 建立加密链路（经%s %s）", addressText.c_str(), IsZero(s.agent) ? "服务器中继" : "对端代理",
                  IsZero(s.agent) ? "" : FormatNodeAddress(s.agent).c_str());
      } else {
        EngineLog(Info, "与 %s 建立加密直连（%s）", addressText.c_str(), source.ToString().c_str());
      }
    }
  }
  if (p.header.type == PacketType::HandshakeInit) {
    const Endpoint* direct = arrivedDirectly && source.valid ? &source : nullptr;
    SendHandshake(s, true, viaRelay, direct, false);
  }
}

}  // namespace qm
