// One relay server as the controller describes it; the empty record stands for no relay.
#pragma once
#include <cstdint>
#include <string>

namespace qm {

struct RelayServer {
  int32_t id = 0;          // the controller's id of the server
  std::string host;        // host name or address text
  uint16_t port = 0;       // UDP port
  std::string token;       // registration token handed to the server
  bool enabled = false;    // usable (pool entry: host and port set; single relay: the controller's flag and a host)
  int32_t capacity = 0;    // session capacity
  int32_t weight = 0;      // the controller's weight
  int32_t loadPct = 0;     // current load in percent
  int32_t loadSessions = 0;  // current number of sessions
  int32_t rttMs = -1;      // round trip as the controller reports it; -1 = none given
};

}  // namespace qm
