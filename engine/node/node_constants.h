// Numbers of the node runtime: buffers, waits and periods of its three threads and of the member ping.
#pragma once
#include <cstdint>

namespace qm {

constexpr size_t kReceiveBufferBytes = 65535;  // the largest UDP payload
constexpr int kReceiveWaitMs = 100;            // bounds the time the receive thread needs to notice a stop
constexpr int kDatagramsPerWake = 64;          // per socket, so both sockets and the stop flag are served in turn
// Reads on their way through the receive thread at once (read, being opened by the crypto workers, handed on in
// order): 8 x 64 KiB.
constexpr size_t kReceiveSlots = 8;
// Plaintext buffers beyond the slots' own, for slots whose plaintexts the adapter writers still refer to.
constexpr size_t kReceiveSpareBuffers = 8;
constexpr int kTickIntervalMs = 100;
constexpr uint64_t kNatPmpDelayMs = 10000;     // the one-time port mapping waits for the first heartbeats
constexpr int kHeartbeatPauseSteps = 50;       // 50 x 100 ms between heartbeat rounds
constexpr int kHeartbeatPauseStepMs = 100;
constexpr uint64_t kPingTimeoutMs = 3000;
constexpr int kPingPollMs = 100;

// Receive and send buffer of each UDP socket (bytes): room for a burst of a few thousand tunnel datagrams.
inline constexpr int kUdpSocketBufferBytes = 4 << 20;

}  // namespace qm
