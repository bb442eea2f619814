// The member ping: links to the member on demand and waits for the session's round trip.
#include <chrono>
#include <thread>

#include "engine/base/clock.h"
#include "engine/network/network.h"
#include "engine/node/node_constants.h"

namespace qm {

int Network::Ping(const std::string& peerAddressText) {
  NodeAddress address;
  if (!ParseNodeAddress(peerAddressText, address)) return -1;
  const uint64_t start = SteadyMs();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (PeerSession* s = FindSession(address)) LinkOnDemand(*s, start, "Ping");
  }
  for (;;) {
    if (SteadyMs() - start >= kPingTimeoutMs) return -3;
    {
      std::lock_guard<std::mutex> lock(mutex);
      PeerSession* s = FindSession(address);
      if (s && s->state == 2) {
        // A live session answers with its round trip, 0 while none was measured: a negative value would read as
        // the "bad argument" code.
        return s->rttMs < 0 ? 0 : s->rttMs;
      }
      if (s && s->state == 1) SendHandshake(*s, false, false, nullptr, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPingPollMs));
  }
}

}  // namespace qm
