// The TAP device's virtio-net header and the user-space halves of its offloads: cutting a TCP super-frame read
// from the device into MTU-sized Ethernet frames (and completing checksums the kernel left to the device), and
// coalescing in-order TCP segments of one flow into one super-frame written to it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

// struct virtio_net_hdr as the TAP device reads and writes it (10 bytes, little-endian on this host).
inline constexpr size_t kVnetHeaderBytes = 10;
inline constexpr uint8_t kVnetFlagNeedsCsum = 1;
inline constexpr uint8_t kVnetFlagDataValid = 2;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;
inline constexpr uint8_t kVnetGsoUdp = 3;
inline constexpr uint8_t kVnetGsoTcpV6 = 4;
inline constexpr uint8_t kVnetGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kVnetGsoNone;
  uint16_t headerLength = 0;  // Ethernet + IP + TCP header bytes of a GSO frame
  uint16_t gsoSize = 0;       // payload bytes per segment
  uint16_t csumStart = 0;     // from the start of the Ethernet frame
  uint16_t csumOffset = 0;    // from csumStart
};
void ReadVnetHeader(const uint8_t in[kVnetHeaderBytes], VnetHeader& out);
void WriteVnetHeader(const VnetHeader& header, uint8_t out[kVnetHeaderBytes]);

// One's-complement sum of the bytes (odd tail padded with zero), not folded.
uint32_t ChecksumAdd(const uint8_t* data, size_t length, uint32_t sum = 0);
uint16_t ChecksumFold(uint32_t sum);
// The IPv4 header checksum of a header of `headerLength` bytes, its checksum field taken as zero.
uint16_t Ipv4HeaderChecksum(const uint8_t* header, size_t headerLength);
// The full TCP or UDP checksum over the IPv4 pseudo-header and the transport bytes (checksum field taken as zero).
uint16_t TransportChecksum(const uint8_t* ipHeader, const uint8_t* transport, size_t transportLength,
                           uint8_t protocol);
// Whether the TCP segment of an IPv4 packet carries a correct checksum.
bool TcpChecksumValid(const uint8_t* ipv4Packet, size_t length);

// Outcome of turning one frame read from an offloading device into wire-sized frames.
enum class SegmentResult {
  Ok,           // `frames` holds one or more complete Ethernet frames
  Malformed,    // headers missing, inconsistent with the virtio-net header or not TCP over IPv4 for a GSO frame
  Unsupported,  // a GSO kind this side never asked for (UDP fragmentation, IPv6 TCP)
};

// Cuts the Ethernet frame (the bytes after the virtio-net header) into frames of gsoSize payload bytes each, with
// its own IPv4 header (length, id, checksum) and TCP header (sequence number; FIN and PSH on the last segment only,
// CWR on the first only; checksum). A frame without GSO passes whole, its checksum completed when the header says
// the device was to do it. `frames` is reused: its first `count` entries are the result.
SegmentResult SegmentFrame(const VnetHeader& vnet, const uint8_t* frame, size_t length,
                           std::vector<std::vector<uint8_t>>& frames, size_t& count);

// The cut of one TCPv4 super-frame into segments, worked out once, so that each segment can be written straight
// where it is needed (SegmentFrame writes them all into frames of their own).
struct SegmentPlan {
  const uint8_t* frame = nullptr;  // the super-frame, its Ethernet header first; it must outlive the plan's use
  size_t ipHeader = 0;
  size_t tcpHeader = 0;
  size_t payload = 0;  // payload bytes of the whole super-frame
  size_t mss = 0;
  size_t count = 0;  // segments
  uint16_t id0 = 0;
  uint32_t seq0 = 0;
  uint8_t flags0 = 0;
  // Bytes of segment `index`'s IPv4 packet (no Ethernet header).
  size_t PacketLength(size_t index) const;
};
// Checks a TCPv4 GSO frame as SegmentFrame does and plans its cut; Unsupported for any other GSO kind and for
// a frame without GSO.
SegmentResult PlanSegments(const VnetHeader& vnet, const uint8_t* frame, size_t length, SegmentPlan& plan);
// Writes segment `index`'s IPv4 packet (PacketLength(index) bytes, headers and checksums as SegmentFrame makes
// them) to `out`.
void WriteSegment(const SegmentPlan& plan, size_t index, uint8_t* out);

// A run of bytes that someone else owns.
struct ByteRange {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// Collects the IPv4 packets of one receive batch and turns them into as few adapter writes as possible: in-order
// segments of one TCP flow with equal payload sizes (the last may be shorter) and equal headers but for length,
// id, sequence number, checksums and a PSH on the last become one super-frame with a TCPv4 GSO virtio-net header
// (its offsets count a 14-byte Ethernet header in front of the packet); anything else (other protocols,
// fragments, IP options, SYN/FIN/RST/URG, a bad checksum, a gap in the sequence) passes alone with an empty
// virtio-net header. Outputs keep the order of their first packets. Payloads are not copied into super-frames:
// an output is its own rewritten headers followed by views of the packets' payloads.
class TcpCoalescer {
 public:
  // Largest IP packet a super-frame may carry.
  static constexpr size_t kMaxCoalescedBytes = 65535;
  // Most segments merged into one super-frame.
  static constexpr size_t kMaxSegments = 64;

  // Adds a copy of one IPv4 packet of the batch.
  void Add(const uint8_t* packet, size_t length);
  // Adds one IPv4 packet without copying it: its bytes must stay unchanged until Flush returns. `checksumValid`:
  // the caller found its TCP checksum valid already (it is not summed again).
  void AddView(const uint8_t* packet, size_t length, bool checksumValid = false);
  size_t Pending() const { return used_; }
  // Hands every output, in order, to `emit(const VnetHeader&, const ByteRange* parts, size_t count)` (the IP
  // packet is the parts one after the other) and empties the batch.
  template <typename Emit>
  void Flush(Emit&& emit) {
    const size_t n = Build();
    for (size_t i = 0; i < n; ++i) {
      Output& o = outputs_[i];
      if (o.headerLength > 0) o.parts[0] = ByteRange{o.header, o.headerLength};
      emit(o.vnet, o.parts.data(), o.parts.size());
    }
    used_ = 0;
  }

 private:
  struct Packet {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool checksumValid = false;
  };
  struct Output {
    VnetHeader vnet;
    // The rewritten IP and TCP headers of a super-frame (parts[0] shows them at Flush); none for a lone packet.
    uint8_t header[120] = {};
    size_t headerLength = 0;
    std::vector<ByteRange> parts;
    size_t total = 0;
    size_t segments = 1;
    size_t gsoSize = 0;  // payload of the first segment
  };
  // Fills outputs_ from the batch; the number of outputs.
  size_t Build();
  std::vector<Packet> packets_;
  // Copies of the packets added with Add, kept between batches.
  std::vector<std::vector<uint8_t>> copies_;
  size_t used_ = 0;
  size_t copied_ = 0;
  std::vector<Output> outputs_;
};

}  // namespace qm
