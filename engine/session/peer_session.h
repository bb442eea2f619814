// The record a network keeps for every other member: what the controller says about it, its paths, the keys of the
// encrypted link, the sending counter, the receive window, held packets and the timers of the connectivity logic.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/base/endpoint.h"
#include "engine/base/node_address.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/session/peer_packet_queue.h"
#include "engine/session/replay_window.h"
#include "engine/session/send_counter_table.h"
#include "engine/session/token_bucket.h"

namespace qm {

class Network;

struct PeerSession {
  NodeAddress address;
  std::string ip;
  // The member's overlay address as a number (host order), 0 when the controller gave none that parses; the
  // receive side's spoof check compares against it.
  uint32_t overlayIp = 0;
  std::string name;
  std::string platform;
  std::vector<Endpoint> candidates;
  int32_t state = 0;  // 0 idle, 1 handshaking, 2 established
  bool isLowerAddress = false;
  bool relayed = false;
  bool sameLan = false;
  bool lanHint = false;
  NodeAddress agent;
  TokenBucket relayBucket;
  uint64_t throttledCount = 0;
  uint64_t relayedSinceMs = 0;
  bool peerProxyCapable = false;
  int32_t peerProxyKbps = 0;
  uint64_t capabilityRxMs = 0;
  uint64_t lastCapabilitySentMs = 0;
  NodeAddress pendingAgent;
  uint64_t pendingAgentUntilMs = 0;
  std::vector<NodeAddress> triedAgents;
  uint64_t lastRelayLogMs = 0;
  std::vector<uint8_t> peerPublicKey;
  uint8_t sharedSecret[32] = {};
  uint8_t sendKey[32] = {};
  uint8_t receiveKey[32] = {};
  // The two keys prepared once for sealing and opening (set together with sendKey and receiveKey).
  AesGcmKey sendCipher;
  AesGcmKey receiveCipher;
  uint8_t sessionBytes[16] = {};
  bool listed = false;
  // The controller's "allowed" for the member: false refuses every new link in either direction.
  bool allowed = true;
  bool online = false;
  bool wanted = false;
  uint64_t wantedSinceMs = 0;
  uint64_t lastActivityMs = 0;
  PeerPacketQueue queue;
  uint64_t queuedBytes = 0;
  int32_t failedDecrypts = 0;
  uint64_t decryptFailLogMs = 0;
  uint64_t dropLogMs = 0;
  uint64_t silentUntilMs = 0;
  uint64_t lastMismatchMs = 0;
  int32_t mismatchCount = 0;
  uint64_t directSinceMs = 0;
  int32_t flapCount = 0;
  uint64_t relayOnlyUntilMs = 0;
  uint64_t lastDirectRxMs = 0;
  uint64_t directProbeMs = 0;
  bool directVerified = false;
  uint32_t txCounter = 0;  // the last counter value used for this member (a mirror of the node-wide counter)
  // The node-wide counter of this member (owned by the node's table; null for a network without a node).
  SendCounterTable::Counter* sendCounter = nullptr;
  // Every counter for this member is used up: nothing sealed goes to it any more (shown in the status document).
  bool counterExhausted = false;
  ReplayWindow replay;
  uint64_t pathLogMs = 0;
  Endpoint confirmedEndpoint;
  bool confirmedEndpointValid = false;
  uint64_t confirmedAtMs = 0;
  std::map<std::string, uint64_t> endpointSeenMs;
  // The endpoint whose time in endpointSeenMs was last refreshed, and when.
  Endpoint lastNotedEndpoint;
  uint64_t lastNotedMs = 0;
  uint64_t lastFanOutMs = 0;
  // The endpoints data frames currently go to, and when that list was worked out (the sending path's cache).
  std::vector<Endpoint> dataTargets;
  uint64_t dataTargetsMs = 0;
  uint64_t lastProbeMs = 0;
  uint64_t lastRxMs = 0;
  uint64_t lastHandshakeMs = 0;
  uint64_t directProbeSentMs = 0;
  uint64_t linkStartMs = 0;
  uint64_t handshakeLogMs = 0;
  uint64_t handshakeRxLogMs = 0;
  // When a handshake from the member last verified.
  uint64_t lastVerifiedHandshakeMs = 0;
  // The newest timestamp and the session bytes of every handshake accepted from the member: an older one is a
  // replay. Only a newer handshake with other session bytes (the member started a new record) sets
  // restartHandshakeMs, and the replay window resynchronises only shortly after that, once.
  uint64_t peerHandshakeTimestamp = 0;
  uint8_t peerSessionBytes[16] = {};
  bool peerSessionBytesKnown = false;
  uint64_t restartHandshakeMs = 0;
  int32_t rttMs = -1;
  int32_t relayRttMs = -1;
  int32_t slowDirectCount = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  bool probeOutstanding = false;
  int32_t reportedState = -1;
  uint64_t punchNextMs = 0;
  uint64_t punchIntervalMs = 0;
  uint8_t punchRoundsLeft = 0;
  uint64_t lastPunchMs = 0;
  int32_t punchRoundsSent = 0;
  // Punch requests since the member was last heard from straight at one of its endpoints; spaces out the direct
  // attempts of a relayed session whose direct path never answers.
  uint32_t directMisses = 0;
  Network* network = nullptr;

  // Back to idle: no link, nothing wanted, nothing held. Keys, counters, the window, the path flags and the
  // controller's fields stay.
  void ResetToIdle();
  // Notes that a packet came from `source` at `now`: appended to the candidates unless known, its time kept. Both
  // lists stay within their cap by dropping the endpoint heard from longest ago.
  void NoteEndpointSeen(const Endpoint& source, uint64_t now);
  // Whether the replay window may resynchronise at `now` (shortly after a verified handshake of a new record).
  bool ReplayResyncAllowed(uint64_t now) const;
};

}  // namespace qm
