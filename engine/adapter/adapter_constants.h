// Numbers and names of the TAP adapter manager.
#pragma once
#include <cstddef>

namespace qm {

// Interface name of a network's adapter; the system refers to the adapter by it.
inline constexpr const char* kTapConnectionName = "Quelmora";
// Read buffer of every adapter read: larger than any frame the adapter is given (MTU 1400 plus headers).
inline constexpr int kTapReadBufferBytes = 2048;
// Largest frame an offloading device hands over or takes: a TCP super-frame of 64 KiB of IP with its Ethernet
// header.
inline constexpr size_t kTapSuperFrameBytes = 65535 + 14;
// A read waits this long for a frame, so the reading thread notices a stop within it (ms).
inline constexpr int kTapReadWaitMs = 300;
// A write waits this long for the device to take the frame (ms).
inline constexpr int kTapWriteWaitMs = 2000;
// Largest frame written: 1586 bytes of IPv4 plus the 14-byte Ethernet header.
inline constexpr int kTapMaxFrameBytes = 1600;
// MTU of the adapter: leaves room for the tunnel's own headers inside a 1500-byte underlay path.
inline constexpr int kTapMtu = 1400;
// Route metric of the adapter's subnet and routes: below the usual defaults so overlay routes win.
inline constexpr int kTapRouteMetric = 5;
// Longest wait for one `ip` command (ms).
inline constexpr int kAdapterCommandWaitMs = 15000;
// Exit code reported for a command still running when its wait ends.
inline constexpr int kCommandStillActive = 259;

}  // namespace qm
