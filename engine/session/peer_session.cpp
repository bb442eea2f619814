// The session record's return to idle, its bounded endpoint bookkeeping and the resynchronisation bound.
#include "engine/session/peer_session.h"

#include "engine/session/session_constants.h"

namespace qm {

void PeerSession::ResetToIdle() {
  state = 0;
  wanted = false;
  linkStartMs = 0;
  lastRxMs = 0;
  lastProbeMs = 0;
  probeOutstanding = false;
  directSinceMs = 0;
  directVerified = false;
  rttMs = -1;
  queue.Clear();
  queuedBytes = 0;
}

void PeerSession::NoteEndpointSeen(const Endpoint& source, uint64_t now) {
  if (!source.valid) return;
  // Most packets come from the endpoint noted just before: its time is refreshed at most every
  // kEndpointNoteRefreshMs, so the per-packet path neither formats its text nor searches the map.
  if (lastNotedEndpoint == source && now - lastNotedMs < kEndpointNoteRefreshMs) return;
  lastNotedEndpoint = source;
  lastNotedMs = now;
  bool known = false;
  for (const Endpoint& e : candidates) known = known || e == source;
  if (!known) {
    if (candidates.size() >= kMaxCandidates) {
      // Drop the candidate heard from longest ago (never heard from counts as oldest).
      size_t oldest = 0;
      uint64_t oldestMs = UINT64_MAX;
      for (size_t i = 0; i < candidates.size(); ++i) {
        auto it = endpointSeenMs.find(candidates[i].ToString());
        uint64_t seen = it == endpointSeenMs.end() ? 0 : it->second;
        if (seen < oldestMs) {
          oldestMs = seen;
          oldest = i;
        }
      }
      endpointSeenMs.erase(candidates[oldest].ToString());
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    candidates.push_back(source);
  }
  endpointSeenMs[source.ToString()] = now;
  // Times of endpoints that are no longer candidates go first when the map outgrows the cap.
  if (endpointSeenMs.size() > kMaxCandidates) {
    for (auto it = endpointSeenMs.begin(); it != endpointSeenMs.end() && endpointSeenMs.size() > kMaxCandidates;) {
      bool isCandidate = false;
      for (const Endpoint& e : candidates) isCandidate = isCandidate || e.ToString() == it->first;
      it = isCandidate ? std::next(it) : endpointSeenMs.erase(it);
    }
  }
}

bool PeerSession::ReplayResyncAllowed(uint64_t now) const {
  return restartHandshakeMs != 0 && now >= restartHandshakeMs &&
         now - restartHandshakeMs <= kReplayResyncAfterHandshakeMs;
}

}  // namespace qm
