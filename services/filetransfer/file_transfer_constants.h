// Numbers of the member file transfer: port, frame limits, buffer size and the socket time-outs.
#pragma once
#include <cstdint>

namespace qm {

// TCP port of the file server and the destination port of sends until a server is started on another one.
constexpr uint16_t kFileTransferPort = 9740;
// "QMF1" read as one 32-bit little-endian word.
constexpr uint32_t kTransferMagic = 0x31464D51u;
// Name length accepted by the receiver, bytes.
constexpr uint16_t kMaxTransferNameBytes = 512;
// Largest file accepted, bytes (2 GiB, inclusive).
constexpr uint64_t kMaxTransferFileBytes = 2147483648ull;
// Room that must stay free on the receiving volume beyond the file itself, bytes (100 MiB).
constexpr uint64_t kReceiveSpareBytes = 104857600ull;
// A safe name is cut to this many bytes.
constexpr size_t kMaxSafeNameBytes = 120;
// Numbered candidates tried after the name itself ("stem-1.ext" ... "stem-498.ext").
constexpr int kMaxTargetNumber = 498;
// One buffer per transfer, reused for every chunk, bytes.
constexpr size_t kTransferChunkBytes = 65536;
// Backlog of the listening socket.
constexpr int kTransferBacklog = 8;
// The accept loop waits this long at a time, so that a stop takes effect within it, ms.
constexpr int kAcceptWaitMs = 1000;
// Receive and send time-out of an accepted connection, ms.
constexpr int kReceiverSocketTimeoutMs = 30000;
// Connect wait of the sender, ms.
constexpr int kConnectTimeoutMs = 8000;
// Receive and send time-out of the sender's connection, ms.
constexpr int kSenderSocketTimeoutMs = 20000;
// How long the sender waits for "OK" after the last byte, ms.
constexpr int kOkWaitMs = 15000;

}  // namespace qm
