// Numbers of the TUN data path: Ethernet and ARP layouts, the frame limits and the pacing of the read loop.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qm {

// Ethernet header: destination MAC, source MAC, EtherType (big-endian).
inline constexpr size_t kEthernetHeaderBytes = 14;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
// An IPv4-over-Ethernet ARP message with its Ethernet header.
inline constexpr size_t kArpFrameBytes = 42;
inline constexpr size_t kIpv4MinHeaderBytes = 20;
// Largest IPv4 packet written to the adapter: with the Ethernet header it makes the 1,600-byte largest frame.
inline constexpr size_t kMaxTunPacketBytes = 1586;
// One read buffer per TUN thread, reused for every frame.
inline constexpr size_t kTunReadBufferBytes = 2048;
// Frames read into one burst at most (the first waits, the others are taken only when already queued); a slot
// holds one sealed datagram of the largest frame.
inline constexpr int kTunBurstFrames = 32;
// Reads taken while frames are queued before every burst is sent and the thread waits again.
inline constexpr int kTunReadsPerWake = 256;
// Bursts on their way at once (filled, being sealed by the crypto workers, sent in order).
inline constexpr size_t kTunBurstsInFlight = 4;
// A read of a 64 KiB super-frame makes about 47 datagrams: the burst holds them all, so that they leave in one or
// two segmented sends.
inline constexpr size_t kTunBurstMessages = 64;
inline constexpr size_t kTunDatagramSlotBytes = 1664;
// A segmented send carries at most this many datagrams and bytes (the kernel's limits for one UDP packet).
inline constexpr size_t kTunMaxSegments = 64;
inline constexpr size_t kTunMaxSegmentedBytes = 65000;
// After a failed adapter read the loop pauses this long, so a dead device never turns it into a busy loop; it
// stays below the read wait so that a stop is still seen promptly (ms).
inline constexpr int kTunReadErrorPauseMs = 100;
// This many failed reads in a row mean the device is gone (deleted under us): it is closed so that the tick's
// adapter retry opens a new one.
inline constexpr int kTunReadErrorsToClose = 10;
// UDP ports of other overlay software, whose frames the tunnel never carries.
inline constexpr uint16_t kOtherOverlayPortA = 9993;
inline constexpr uint16_t kOtherOverlayPortB = 59100;
// ARP answers for one member are logged at most this often (ms).
inline constexpr uint64_t kArpQuietMs = 60000;
// IP protocol numbers the filters look at.
inline constexpr uint8_t kIpProtocolIcmp = 1;
inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;

}  // namespace qm
