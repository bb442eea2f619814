// One joined virtual network inside a node: its settings, the sessions with the other members, the relay state,
// the virtual adapter with its TUN thread, traffic counters, blocked ports and the sending-counter baselines.
//
// Where each facet of Network is defined (all in engine/network/):
//   network.cpp              construction, start, stop, re-joins, the tuning setters
//   network_membership.cpp   the controller's view of the network and its member list applied
//   network_heartbeat.cpp    the controller heartbeat
//   network_sessions.cpp     session lookups and creation, sending counters and their baseline file, open failures
//   network_handshake.cpp    the signed handshake, sent and verified
//   network_dispatch.cpp     every received datagram: envelopes, routing by type, opening, replay window, delivery
//   network_send.cpp         sending on the current path, on-demand links, probes, the idle-close notice
//   network_ping.cpp         the member ping
//   network_tun.cpp          the virtual adapter, the TUN thread and the data path to and from it
//   network_relay.cpp        relay servers: registration, envelopes, failover, relay decisions, back-pressure
//   network_relay_choice.cpp the relay in force, the per-session relay budget
//   network_proxy.cpp        members that forward for each other
//   network_punch.cpp        coordinated hole punching
//   network_lan_nat.cpp      LAN tables and the NAT-PMP mapping
//   network_tick.cpp         the network's clock: every session's state machine
//   network_status.cpp       the status and diagnostics documents
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/tap_adapter.h"
#include "engine/adapter/tap_write_queue.h"
#include "engine/base/endpoint.h"
#include "engine/base/node_address.h"
#include "engine/connectivity/lan_candidates.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_header.h"
#include "engine/json/json_value.h"
#include "engine/network/network_config.h"
#include "engine/network/relay_server.h"
#include "engine/session/peer_session.h"
#include "engine/session/session_constants.h"
#include "engine/session/token_bucket.h"

namespace qm {

class Node;
struct TunBurst;

struct PunchSchedule {
  uint16_t windowMs = 0;
  uint8_t rounds = 0;
  uint8_t intervalMs = 0;
};


class Network {
 public:
  using SessionMap = std::map<NodeAddress, std::unique_ptr<PeerSession>, NodeAddressOrder>;
  using BaselineMap = std::map<NodeAddress, uint32_t, NodeAddressOrder>;

  Network(Node* owner, const NetworkConfig& config);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // ---- lifecycle and configuration
  bool Start();
  void Stop();
  void UpdateConfig(const NetworkConfig& fresh);
  bool SetRelayOptions(int32_t relayRateKbps, int32_t relaySlots, int32_t directWaitMs, bool proxyEnabled,
                       int32_t proxyRateKbps, int32_t proxyPeers);
  bool SetPathOptions(int32_t directMarginMs, int32_t relayCooldownMs, int32_t punchWindowMs, int32_t punchRounds,
                      int32_t punchIntervalMs);
  bool SetForceRelay(const std::string& lines);
  bool SetPermission(bool allowLan, bool allowInternet, int32_t maxPeers, const std::string& portLines);
  bool IsPortBlocked(uint16_t port) const { return (blockedPorts[port / 32] >> (port % 32)) & 1u; }

  // ---- session maps and sending counters (callers hold `mutex`)
  PeerSession& GetOrCreateSession(const NodeAddress& address);
  PeerSession* FindSession(const NodeAddress& address);
  PeerSession* FindSessionByIp(uint32_t hostOrderIp);
  uint32_t InitialSendCounter(const NodeAddress& address);
  // The next sending counter for the session's member, from the node-wide counter of that member; false when it is
  // used up (nothing may then be sealed for the member).
  bool NextSendCounter(PeerSession& session, uint32_t& counter);
  void RestoreTxBaselines();
  bool ReserveTxBaselines();
  // Writes the file from the pairs; runs without `mutex` (the tick writes a copy). Writes are serialised and never
  // lower a value that an earlier write put into the file. True when the file was replaced.
  bool WriteTxBaselines(const std::vector<std::pair<NodeAddress, uint32_t>>& pairs);
  void SaveTxBaselines();

  // ---- session record rules (callers hold `mutex`)
  void NoteOpenFailure(PeerSession& session, uint8_t packetType, uint64_t now);

  // ---- handshake (callers hold `mutex`)
  void SendHandshake(PeerSession& session, bool reply, bool alsoViaRelay, const Endpoint* directEndpoint,
                     bool fanOut);

  // ---- dispatcher: every datagram of this network, on the receive thread
  // A data packet the receive thread had opened ahead (by a crypto worker) under the session's key as it was when
  // the packet was read; the plaintext stays where it is until the receive batch is flushed.
  struct OpenedAhead {
    const AesGcmKey* key = nullptr;
    bool opened = false;
    const uint8_t* plaintext = nullptr;
    size_t length = 0;
    // The plaintext is a TCP segment over IPv4 whose checksum the opener found valid.
    bool tcpChecksumValid = false;
  };
  void OnPacket(const ParsedPacket& packet, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                const OpenedAhead* ahead = nullptr);
  // The key a data packet straight from a member would be opened with now (the session is established and has
  // one); false when the packet is not for opening ahead. Takes `mutex`.
  bool ShareReceiveKey(const ParsedPacket& packet, AesGcmKey& key);

  // ---- membership (takes `mutex` itself)
  void ApplyControllerState(const JsonValue& network, const JsonValue& members);
  // ---- controller heartbeat (no lock held by the caller)
  void Heartbeat(uint64_t now);

  // ---- status documents (take `mutex` themselves)
  JsonValue StatusJson();
  JsonValue DiagnosticsJson();

  // ---- the member's round trip for the exported ping
  int Ping(const std::string& peerAddressText);

  // ---- TUN data path
  bool EnableTun(bool on, std::string& error);
  // The controller moved this member's overlay address while the adapter is on: the device is recreated with the
  // new one (closing it first frees its name and drops the old address with it).
  bool ReapplyTunAddress(std::string& error);
  bool WriteToTun(const uint8_t* packet, size_t length);
  // WriteToTun with the subnet given by the caller, for a write made without `mutex`.
  bool WriteToTunWithSubnet(const uint8_t* packet, size_t length, uint32_t subnet, uint32_t mask);
  // The TUN thread: reads frames until the adapter is switched off or the network stops.
  void TunReadLoop();
  // One read from an offloading adapter: a super-frame is cut into wire-sized frames, a frame whose checksum was
  // left to the device gets it, and each goes through OnTunFrame (TUN thread).
  void OnTunRead(const VnetHeader& vnet, const uint8_t* frame, size_t length);
  // Received packets for the adapter are collected per receive batch on the calling thread while batching is on
  // (the node's receive loop turns it on), so that an offloading adapter gets one write per run of TCP segments;
  // FlushTunBatch writes what the batch holds. The owner is the network whose packets the batch holds (or null).
  static void SetTunBatching(bool on);
  // The bytes the stable packets of the calling thread's batch lie in (a receive slot's plaintexts): the adapter
  // writers refer to them instead of copying them, holding the loan until written. Null: everything is copied.
  static void SetTunBatchLoan(WriteLoan* loan);
  // Whether the calling thread writes its batch to the adapter itself when the adapter's writer has nothing
  // queued (the receive thread, once its socket is drained: it would only wait, and the writer's wake-up is
  // saved).
  static void SetTunBatchWriteHere(bool here);
  static Network* TunBatchOwner();
  void FlushTunBatch();
  // Forgets a batch whose network went away.
  static void DropTunBatch();
  // One frame of a flushed batch, on the adapter's writer thread.
  void WriteQueuedFrame(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                        size_t count);
  // Closes a device whose reads keep failing (it vanished), leaving the reopening to the tick's adapter retry.
  void CloseLostAdapter(int readError);
  // One frame read from the adapter (TUN thread): filters it, then sends, holds or drops it. `more` plans the
  // further segments of the super-frame this frame was cut from (its segments 1 and on; headers equal but for
  // length, id, sequence, flags and checksums).
  void OnTunFrame(const uint8_t* frame, size_t length, const SegmentPlan* more = nullptr);
  // OnTunFrame for the first frame; `moreDone` is set when the further segments were routed along with it.
  void OnTunFrameRouted(const uint8_t* frame, size_t length, const SegmentPlan* more, bool& moreDone);
  // Answers an ARP request for a member's address with the member's derived MAC (TUN thread).
  void AnswerArp(const uint8_t* frame, size_t length);

  // ---- relay servers (callers hold `mutex` unless said otherwise)
  bool ConsumeRelayBudget(PeerSession& session, size_t bytes, uint64_t now);
  void ChooseRelay(const std::vector<RelayServer>& pool, int32_t highWater);
  bool FailoverRelay();
  // An ICMP error answered a datagram sent to `destination`: when that is the relay in use, it is marked as gone
  // and the network fails over (no lock held by the caller).
  void OnRelayUnreachable(const Endpoint& destination, const Endpoint& answeredBy, int error);
  // Whether the pool entry was found gone within the hold time (it is then passed over by the choices).
  bool RelayMarkedGone(const RelayServer& relay, uint64_t now) const;
  // Asks each relay found gone, every registration interval, for this node's endpoint (takes `mutex`).
  void QueryGoneRelays(uint64_t now);
  void SendViaRelay(const std::vector<uint8_t>& datagram, PeerSession& session);
  void RegisterWithRelay(uint64_t now);  // no lock held
  // Between registrations, asks the relay in use for this node's endpoint while sessions are relayed, so that an
  // unreachable answer reveals a dead relay also when those sessions are quiet (no lock held).
  void AskRelayInUse(uint64_t now);
  int CountRelayedSessions() const;
  void DecideRelay(PeerSession& session, uint64_t now);
  void OnObservedEndpoint(const ParsedPacket& packet, const Endpoint& source);  // no lock held
  void OnRelayBackPressure(const ParsedPacket& packet, const Endpoint& source);  // no lock held
  NodeAddress FindMemberByEndpoint(const Endpoint& endpoint) const;
  // Whether a sealed packet that failed to open, from this path, counts towards the session's key mismatch.
  bool OpenFailureCounts(const PeerSession& s, const Endpoint& source, const NodeAddress& agent, bool viaRelay) const;
  // The relay this network talks to: its own when enabled, else the node's record.
  RelayServer CurrentRelay() const;
  // The relay's host and port as a numeric endpoint; false when it is not enabled, has no host or does not parse.
  static bool RelayEndpoint(const RelayServer& relay, Endpoint& out);
  // Whether a datagram from `source` came from the relay in use.
  bool IsRelayEndpoint(const Endpoint& source) const;
  // Whether the endpoint is any enabled relay the network knows: the pool's entries, its own and the node's relay.
  bool IsAnyRelayEndpoint(const Endpoint& source) const;

  // ---- member proxies
  void OnProxyCapability(PeerSession& session, const ParsedPacket& packet, uint64_t now);
  void OnProxyRequest(PeerSession& session, const ParsedPacket& packet, const Endpoint& source, uint64_t now);
  void OnProxyAccept(PeerSession& session, const ParsedPacket& packet, uint64_t now);
  void ForwardAsAgent(const ParsedPacket& inner, const NodeAddress& destination, uint32_t forwardFlag,
                      const Endpoint& source);  // no lock held
  bool SendViaAgent(const std::vector<uint8_t>& datagram, PeerSession& session);
  void SendProxyCapability(PeerSession& session);
  NodeAddress ChooseProxyAgent(const PeerSession& target);
  void RequestProxy(const NodeAddress& agent, PeerSession& target);
  void SendProxyAccept(const NodeAddress& requester, const NodeAddress& target, bool accepted);
  // Gives back the slots of served requesters whose session with this node has ended.
  void ReleaseEndedProxyClients();

  // ---- sending, path choice and punching (callers hold `mutex`)
  void SendData(PeerSession& session, const uint8_t* payload, size_t length);
  // A data frame prepared under `mutex` (its counter, a shared handle on the sending key, the endpoints it goes
  // to), sealed and sent by the TUN thread after releasing `mutex`, so that neither AES-GCM nor the sends hold it
  // (the receive thread then never waits for them). Once sealed, the datagram lives in the sealing thread's
  // buffer until that thread seals the next one.
  struct PreparedData {
    NodeAddress member;
    const std::vector<uint8_t>* datagram = nullptr;
    Endpoint targets[kMaxCandidates];
    size_t count = 0;
    uint32_t counter = 0;
    uint16_t network = 0;
    AesGcmKey key;
  };
  // SendData without the sealing and the direct sends: true when `out` holds a frame for SealPrepared and
  // SendPrepared (a relayed frame is sealed at once and has already gone through its relay or agent). Under
  // `mutex`.
  bool PrepareData(PeerSession& session, const uint8_t* payload, size_t length, PreparedData& out);
  // Seals the prepared frame into the calling thread's buffer (no lock needed); false when sealing failed.
  bool SealPrepared(PreparedData& prepared, const uint8_t* payload, size_t length);
  // The direct sends of a sealed frame, without `mutex`; takes it only when no send went out and the relay is
  // to carry the frame.
  void SendPrepared(const PreparedData& prepared);
  // On the TUN thread during a burst: seals the prepared frame straight into the burst's datagram slot for the
  // burst's sendmmsg (false outside a burst or when it does not fit, then the caller seals and sends at once);
  // and sends what the burst collected.
  bool QueueTunBurst(PreparedData& prepared, const uint8_t* payload, size_t length);
  // QueueTunBurst without the bytes: the place in the burst's slot where the caller writes the `length` bytes of
  // the frame (before the burst is rotated), or null where QueueTunBurst would refuse.
  uint8_t* ReserveTunBurstSlot(PreparedData& prepared, size_t length);
  // Hands the burst being filled to the sealing (a worker's or, in the end, the TUN thread's) and starts the
  // next; sends the oldest when every burst is in flight.
  void RotateTunBurst();
  // Seals the bursts in flight that no worker has taken and sends them in order; those a worker seals are sent
  // by it (the TUN thread does not wait for them).
  void FlushTunBurst();
  // Seals and sends every burst in flight, waiting for the workers (before the pipeline goes).
  void FinishTunBursts();
  // Takes the oldest burst back once it is sealed and sent (TUN thread).
  void SendOldestTunBurst();
  // The sends of one sealed burst: segmented runs, sendmmsg, the relay for what went out nowhere (any thread, one
  // at a time per TUN thread's bursts; takes `mutex` only for the relay).
  void SendTunBurst(TunBurst& burst);
  bool SendToPeer(PeerSession& session, const std::vector<uint8_t>& datagram, bool fanOut);
  bool IsForceRelay(const NodeAddress& address) const;
  // Whether a datagram may go to the endpoint: valid and not inside this network's own overlay subnet.
  bool IsUnderlayTarget(const Endpoint& endpoint) const;
  void LinkOnDemand(PeerSession& session, uint64_t now, const char* reason);
  void SendIdleClose(PeerSession& session);
  void OnProbe(PeerSession& session, const std::vector<uint8_t>& plaintext, const Endpoint& source,
               bool inEnvelope);
  void OnRttReply(PeerSession& session, const std::vector<uint8_t>& plaintext, const Endpoint& source,
                  bool inEnvelope, uint64_t now);
  void StartCoordinatedPunch(PeerSession& session, uint64_t now);
  void PunchRound(PeerSession& session, uint64_t now);
  void OnPunchRequest(const ParsedPacket& packet, PeerSession& session, uint64_t now);
  // This node's own punching schedule from its path options, as a request carries it.
  PunchSchedule LocalPunchSchedule() const;

  // ---- the network's clock (no lock held by the caller)
  void Tick(uint64_t now);

  // ---- LAN candidates and NAT-PMP (the LAN operations run under `mutex`)
  void RefreshLanTables();
  bool IsLanEndpoint(const Endpoint& endpoint) const;
  void MapPortNatPmp();
  bool OpenTunLocked(std::string& error);  // with `adapterMutex` held

  // ---- fields
  Node* node;
  NetworkConfig config;
  // config.index as the receive loop routes by it, readable without `mutex` (written with it, wherever
  // config.index changes).
  std::atomic<uint16_t> wireIndex{0};
  mutable std::mutex mutex;
  std::mutex adapterMutex;
  // Guards the adapter's descriptor: frame writes hold it shared, closing or replacing the adapter holds it
  // exclusively, so no write ever reaches a descriptor that was closed (and perhaps reused) meanwhile. Writes need
  // no `mutex`, so the receive thread writes after releasing it.
  std::shared_mutex adapterIoMutex;
  SessionMap sessions;
  std::map<uint32_t, NodeAddress> ipToAddress;
  TapAdapter adapter;
  // Flushed receive batches on their way to the adapter: the receive thread only opens, checks and coalesces.
  TapWriteQueue tunWriter;
  std::thread tunThread;
  std::atomic<bool> running{false};
  std::atomic<bool> tunRunning{false};
  std::atomic<bool> tunSwitchedOff{false};
  // The overlay address the open adapter carries (under `mutex`); empty while none is open.
  std::string tunAddress;
  bool authorized = false;
  uint64_t lastHeartbeatMs = 0;
  uint64_t adapterRetryAtMs = 0;
  uint64_t adapterRetryDelayMs = 3000;
  std::string stateText = "idle";
  // The last malformed subnet the controller sent, logged once until another arrives.
  std::string malformedSubnetLogged;
  RelayServer relay;
  std::vector<RelayServer> relayPool;
  uint64_t relayPoolIndex = 0;
  uint64_t lastRelayFailoverMs = 0;
  // Relays (host:port) found gone: until when the relay choices pass them over, and when an endpoint query last
  // asked whether they are back (an answer ends the hold, so that every member follows the controller's choice
  // again, also those that never saw the relay die).
  struct GoneRelay {
    uint64_t untilMs = 0;
    uint64_t lastQueryMs = 0;
    std::string token;
  };
  std::map<std::string, GoneRelay> relayGone;
  int32_t relayHighWater = 80;
  std::string lastError;
  uint32_t blockedPorts[2048] = {};
  uint64_t txPackets = 0, rxPackets = 0, txBytes = 0, rxBytes = 0;
  uint64_t dropped = 0;
  uint32_t overlayNet = 0, overlayMask = 0;
  uint64_t lastRelayRegisterMs = 0;
  // When the relay in use was last sent a registration or an endpoint query.
  uint64_t lastRelayAskMs = 0;
  // The relay host and port whose unparsable endpoint was last reported (reported once, not at every tick).
  std::string relayParseFailureLogged;
  uint32_t observedIp = 0;
  uint16_t observedPort = 0;
  std::atomic<int32_t> observedCount{0};
  int32_t observedPortChanges = 0;
  uint64_t lastNatWarningMs = 0;
  bool natPmpMapped = false;
  TokenBucket proxyBucket;
  int32_t proxyPeerLimit = 0;
  int32_t proxyPeersAccepted = 0;
  std::set<NodeAddress, NodeAddressOrder> proxyServed;
  uint64_t relayForwarded = 0, relayRefused = 0;
  LanTables lanTables;
  BaselineMap baselines;
  std::string baselinePath;
  uint64_t lastBaselineSaveMs = 0;
  // A reservation that has not reached the file yet (a failed write is retried at the next check).
  bool baselinesDirty = false;
  // Last warning time of handshakes from senders that the controller does not list (they get no record); bounded.
  std::map<NodeAddress, uint64_t, NodeAddressOrder> unlistedLogMs;

 private:
  // A plain datagram to a member: at its candidates, or on its relayed path when it has none (or is force-relay).
  bool SendPlainToMember(PeerSession& session, const std::vector<uint8_t>& datagram);
  // Serialises baseline file writes (a leaf lock) and remembers what the file holds.
  std::mutex baselineFileMutex_;
  BaselineMap baselinesWritten_;

  // The part of OnPacket that runs under `mutex`: the session's path fields and the packet's handler.
  void DispatchLocked(const ParsedPacket& packet, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                      uint64_t now);
  void OnHandshake(PeerSession& session, const ParsedPacket& packet, const Endpoint& source,
                   const NodeAddress& agent, bool viaRelay, uint64_t now);
  void RefuseUnlistedHandshake(const NodeAddress& sender, bool disallowed, uint64_t now);
  // A sealed packet of an established session: the receive key is taken under `mutex`, the packet opened without
  // it, and the result judged under `mutex` again (replay window, path learning, delivery), unless the session
  // was re-keyed or ended meanwhile.
  void OpenSealedOutsideLock(const ParsedPacket& packet, const Endpoint& source, const NodeAddress& agent,
                             bool viaRelay, uint64_t now);
  // A data packet opened ahead: judged under `mutex` like one opened here, or opened again when it failed under a
  // key the session has replaced since.
  void OnOpenedAhead(const ParsedPacket& packet, const Endpoint& source, uint64_t now, const OpenedAhead& ahead);
  // `opened` is the plaintext (`openedLength` bytes) when the packet was opened already, `openFailed` says that
  // opening failed; with neither the packet is opened here.
  void OnSealed(PeerSession& session, const ParsedPacket& packet, const Endpoint& source, const NodeAddress& agent,
                bool viaRelay, uint64_t now, const uint8_t* opened = nullptr, size_t openedLength = 0,
                bool openFailed = false);
  void LearnPath(PeerSession& session, const Endpoint& source, const NodeAddress& agent, bool viaRelay,
                 uint64_t now);
  void DeliverData(PeerSession& session, const uint8_t* packet, size_t length, uint64_t now);
  void ApplyMember(const JsonValue& entry, const std::vector<Endpoint>& localEndpoints, uint64_t now);
  void RecomputeOverlay();
};

}  // namespace qm
