// Numbers of the NAS web server: port, buffer sizes and the waits that bound every connection.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// TCP port of the NAS site when the caller sets none.
constexpr uint16_t kNasDefaultPort = 9750;
// The request head is received in steps of this many bytes ...
constexpr size_t kNasHeadStepBytes = 4096;
// ... and handled as it stands once it holds at least this many bytes (no separate answer for an over-long head).
constexpr size_t kNasHeadCapBytes = 16384;
// Every send call carries at most this many bytes (1 MiB).
constexpr size_t kNasSendPieceBytes = 1048576;
// File bodies are read in pieces of this many bytes (256 KiB), one buffer per connection.
constexpr size_t kNasFileBufferBytes = 262144;
// Receive and send time-out of a connection socket, in ms: a stalled client frees its thread after this long.
constexpr int kNasSocketTimeoutMs = 30000;
// The whole request head must arrive within this many ms, so that a client trickling bytes cannot hold its
// thread for ever (each receive alone would restart the socket time-out).
constexpr int kNasHeadDeadlineMs = 30000;
// The accept loop waits this long per round, so a stop takes effect within about a second without a wake-up.
constexpr int kNasAcceptWaitMs = 1000;
// After the answer the connection is half-closed and unread input is drained for at most this long (ms) and this
// many bytes, so that closing with unread data (a refused client, a body) does not reset the answer away.
constexpr int kNasLingerMs = 1000;
constexpr size_t kNasLingerBytes = 65536;

}  // namespace qm
