// Segmentation of TCP super-frames read from the TAP device and coalescing of received TCP segments into
// super-frames written to it, with the IPv4 and TCP checksums done here instead of by a device.
#include "engine/adapter/frame_offload.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "engine/adapter/ethernet_frame.h"
#include "engine/adapter/tun_constants.h"

namespace qm {
namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpMinHeaderBytes = 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The one's-complement sum of the IPv4 pseudo-header for a transport segment of `length` bytes.
uint32_t PseudoHeaderSum(const uint8_t* ipHeader, uint8_t protocol, size_t length) {
  uint32_t sum = ChecksumAdd(ipHeader + 12, 8);
  sum += protocol;
  sum += static_cast<uint32_t>(length);
  return sum;
}

void SetIpv4Checksum(uint8_t* ip, size_t headerLength) {
  ip[10] = ip[11] = 0;
  PutBe16(ip + 10, Ipv4HeaderChecksum(ip, headerLength));
}

// A TCP segment inside an IPv4 packet whose headers hold together.
struct TcpView {
  size_t ipHeader = 0;
  size_t tcpHeader = 0;
  size_t payload = 0;  // payload bytes
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool ParseTcp(const uint8_t* ip, size_t length, TcpView& out) {
  if (length < kIpv4MinHeaderBytes || (ip[0] >> 4) != 4) return false;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (ihl < kIpv4MinHeaderBytes || ip[9] != kIpProtocolTcp || length < ihl + kTcpMinHeaderBytes) return false;
  const uint8_t* tcp = ip + ihl;
  const size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (thl < kTcpMinHeaderBytes || length < ihl + thl) return false;
  out.ipHeader = ihl;
  out.tcpHeader = thl;
  out.payload = length - ihl - thl;
  out.seq = ReadBe32(tcp + 4);
  out.flags = tcp[13];
  return true;
}

}  // namespace

void ReadVnetHeader(const uint8_t in[kVnetHeaderBytes], VnetHeader& out) {
  out.flags = in[0];
  out.gsoType = in[1];
  out.headerLength = Le16(in + 2);
  out.gsoSize = Le16(in + 4);
  out.csumStart = Le16(in + 6);
  out.csumOffset = Le16(in + 8);
}

void WriteVnetHeader(const VnetHeader& h, uint8_t out[kVnetHeaderBytes]) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  PutLe16(out + 2, h.headerLength);
  PutLe16(out + 4, h.gsoSize);
  PutLe16(out + 6, h.csumStart);
  PutLe16(out + 8, h.csumOffset);
}

uint32_t ChecksumAdd(const uint8_t* data, size_t length, uint32_t sum) {
  // The one's-complement sum does not depend on byte order: the bulk is summed in native (little-endian) lanes,
  // eight bytes at a time, and its folded result swapped into network order once.
  uint64_t native = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: the four 32-bit lanes widened into 64-bit sums (no overflow below 2^32 steps).
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(v, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(v, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
  native = lanes[0] + lanes[1];
#endif
  for (; i + 8 <= length; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    native += (v & 0xFFFFFFFFu) + (v >> 32);
  }
  while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
  uint64_t total = static_cast<uint64_t>(sum) + (((native & 0xFF) << 8) | (native >> 8));
  for (; i + 1 < length; i += 2) total += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < length) total += static_cast<uint32_t>(data[i] << 8);
  while (total >> 32) total = (total & 0xFFFFFFFFu) + (total >> 32);
  return static_cast<uint32_t>(total);
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t Ipv4HeaderChecksum(const uint8_t* header, size_t headerLength) {
  uint32_t sum = ChecksumAdd(header, 10);
  sum = ChecksumAdd(header + 12, headerLength - 12, sum);
  return static_cast<uint16_t>(~ChecksumFold(sum));
}

uint16_t TransportChecksum(const uint8_t* ipHeader, const uint8_t* transport, size_t transportLength,
                           uint8_t protocol) {
  const size_t field = protocol == kIpProtocolUdp ? 6 : 16;
  uint32_t sum = PseudoHeaderSum(ipHeader, protocol, transportLength);
  sum = ChecksumAdd(transport, field, sum);
  if (transportLength > field + 2) sum = ChecksumAdd(transport + field + 2, transportLength - field - 2, sum);
  uint16_t result = static_cast<uint16_t>(~ChecksumFold(sum));
  // UDP sends a computed zero as all ones (zero means "no checksum").
  if (protocol == kIpProtocolUdp && result == 0) result = 0xFFFF;
  return result;
}

bool TcpChecksumValid(const uint8_t* ip, size_t length) {
  TcpView t;
  if (!ParseTcp(ip, length, t)) return false;
  const size_t segment = length - t.ipHeader;
  uint32_t sum = PseudoHeaderSum(ip, kIpProtocolTcp, segment);
  sum = ChecksumAdd(ip + t.ipHeader, segment, sum);
  return ChecksumFold(sum) == 0xFFFF;
}

SegmentResult PlanSegments(const VnetHeader& vnet, const uint8_t* frame, size_t length, SegmentPlan& plan) {
  plan = SegmentPlan();
  const uint8_t gso = static_cast<uint8_t>(vnet.gsoType & ~kVnetGsoEcn);
  if (gso != kVnetGsoTcpV4) return SegmentResult::Unsupported;
  if (length < kEthernetHeaderBytes || ReadBe16(frame + 12) != kEtherTypeIpv4) return SegmentResult::Malformed;
  const uint8_t* ip = frame + kEthernetHeaderBytes;
  const size_t ipLength = length - kEthernetHeaderBytes;
  TcpView t;
  if (!ParseTcp(ip, ipLength, t) || vnet.gsoSize == 0) return SegmentResult::Malformed;
  // A fragment cannot be segmented: offset or more-fragments set.
  if ((ReadBe16(ip + 6) & 0x3FFF) != 0) return SegmentResult::Malformed;
  plan.frame = frame;
  plan.ipHeader = t.ipHeader;
  plan.tcpHeader = t.tcpHeader;
  plan.payload = t.payload;
  plan.mss = vnet.gsoSize;
  plan.count = t.payload == 0 ? 1 : (t.payload + plan.mss - 1) / plan.mss;
  plan.id0 = ReadBe16(ip + 4);
  plan.seq0 = t.seq;
  plan.flags0 = t.flags;
  return SegmentResult::Ok;
}

size_t SegmentPlan::PacketLength(size_t index) const {
  const size_t offset = index * mss;
  const size_t take = payload - offset < mss ? payload - offset : mss;
  return ipHeader + tcpHeader + take;
}

void WriteSegment(const SegmentPlan& plan, size_t index, uint8_t* out) {
  const size_t headers = plan.ipHeader + plan.tcpHeader;
  const size_t offset = index * plan.mss;
  const size_t take = plan.payload - offset < plan.mss ? plan.payload - offset : plan.mss;
  const bool last = offset + take >= plan.payload;
  const uint8_t* ip = plan.frame + kEthernetHeaderBytes;
  std::memcpy(out, ip, headers);
  std::memcpy(out + headers, ip + headers + offset, take);
  PutBe16(out + 2, static_cast<uint16_t>(headers + take));
  PutBe16(out + 4, static_cast<uint16_t>(plan.id0 + index));
  SetIpv4Checksum(out, plan.ipHeader);
  uint8_t* tcp = out + plan.ipHeader;
  PutBe32(tcp + 4, plan.seq0 + static_cast<uint32_t>(offset));
  uint8_t f = plan.flags0;
  if (!last) f = static_cast<uint8_t>(f & ~(kTcpFin | kTcpPsh));
  if (index > 0) f = static_cast<uint8_t>(f & ~kTcpCwr);
  tcp[13] = f;
  PutBe16(tcp + 16, TransportChecksum(out, tcp, plan.tcpHeader + take, kIpProtocolTcp));
}

SegmentResult SegmentFrame(const VnetHeader& vnet, const uint8_t* frame, size_t length,
                           std::vector<std::vector<uint8_t>>& frames, size_t& count) {
  count = 0;
  auto next = [&]() -> std::vector<uint8_t>& {
    if (frames.size() <= count) frames.emplace_back();
    return frames[count++];
  };
  const uint8_t gso = static_cast<uint8_t>(vnet.gsoType & ~kVnetGsoEcn);
  if (gso == kVnetGsoNone) {
    std::vector<uint8_t>& out = next();
    out.assign(frame, frame + length);
    if (vnet.flags & kVnetFlagNeedsCsum) {
      // The stack left the sum over [csumStart, end) to the device, the pseudo-header sum already in the field.
      const size_t start = vnet.csumStart;
      const size_t at = start + vnet.csumOffset;
      if (start >= length || at + 2 > length) {
        count = 0;
        return SegmentResult::Malformed;
      }
      const uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(out.data() + start, length - start)));
      PutBe16(out.data() + at, sum);
    }
    return SegmentResult::Ok;
  }
  SegmentPlan plan;
  const SegmentResult planned = PlanSegments(vnet, frame, length, plan);
  if (planned != SegmentResult::Ok) return planned;
  for (size_t i = 0; i < plan.count; ++i) {
    std::vector<uint8_t>& out = next();
    out.resize(kEthernetHeaderBytes + plan.PacketLength(i));
    std::memcpy(out.data(), frame, kEthernetHeaderBytes);
    WriteSegment(plan, i, out.data() + kEthernetHeaderBytes);
  }
  return SegmentResult::Ok;
}

void TcpCoalescer::Add(const uint8_t* packet, size_t length) {
  if (copies_.size() <= copied_) copies_.emplace_back();
  std::vector<uint8_t>& copy = copies_[copied_++];
  copy.assign(packet, packet + length);
  AddView(copy.data(), copy.size());
}

void TcpCoalescer::AddView(const uint8_t* packet, size_t length, bool checksumValid) {
  if (packets_.size() <= used_) packets_.emplace_back();
  packets_[used_++] = Packet{packet, length, checksumValid};
}

size_t TcpCoalescer::Build() {
  // A group under construction: the output it fills and what the next segment must match.
  struct Group {
    size_t output = 0;
    const uint8_t* first = nullptr;  // first packet of the group
    TcpView head;
    uint32_t nextSeq = 0;
    uint16_t lastId = 0;
    bool closed = false;
  };
  Group groups[kMaxSegments];
  size_t groupCount = 0;
  size_t n = 0;
  auto output = [&](const Packet& pk) -> Output& {
    if (outputs_.size() <= n) outputs_.emplace_back();
    Output& o = outputs_[n++];
    o.vnet = VnetHeader();
    o.headerLength = 0;
    o.parts.clear();
    o.parts.push_back(ByteRange{pk.data, pk.length});
    o.total = pk.length;
    o.segments = 1;
    o.gsoSize = 0;
    return o;
  };
  // Whether `p` continues the group: same flow, same header bytes but for the fields that change per segment.
  auto matches = [&](const Group& g, const uint8_t* p, const TcpView& t) {
    const Output& o = outputs_[g.output];
    if (g.closed || t.tcpHeader != g.head.tcpHeader || t.seq != g.nextSeq) return false;
    if (t.payload > o.gsoSize || o.segments >= kMaxSegments || o.total + t.payload > kMaxCoalescedBytes) {
      return false;
    }
    const uint8_t* a = g.first;
    // Version/IHL and TOS, flags/fragment, TTL and protocol, addresses.
    if (a[0] != p[0] || a[1] != p[1] || a[6] != p[6] || a[7] != p[7] || a[8] != p[8] || a[9] != p[9]) return false;
    if (std::memcmp(a + 12, p + 12, 8) != 0) return false;
    // Without DF the receiver may reassemble by id: ids must follow on.
    if (!(p[6] & 0x40) && ReadBe16(p + 4) != static_cast<uint16_t>(g.lastId + 1)) return false;
    const uint8_t* ta = a + g.head.ipHeader;
    const uint8_t* tp = p + t.ipHeader;
    // Ports, acknowledgment number, data offset, window, urgent pointer and options; flags but for PSH.
    if (std::memcmp(ta, tp, 4) != 0 || std::memcmp(ta + 8, tp + 8, 5) != 0) return false;
    if ((ta[13] & ~kTcpPsh) != (tp[13] & ~kTcpPsh)) return false;
    if (std::memcmp(ta + 14, tp + 14, 2) != 0 || std::memcmp(ta + 18, tp + 18, t.tcpHeader - 18) != 0) return false;
    return true;
  };
  for (size_t i = 0; i < used_; ++i) {
    const Packet& pk = packets_[i];
    const uint8_t* p = pk.data;
    TcpView t;
    const bool candidate = ParseTcp(p, pk.length, t) && t.ipHeader == kIpv4MinHeaderBytes && t.payload > 0 &&
                           ReadBe16(p + 2) == pk.length && (ReadBe16(p + 6) & 0x3FFF) == 0 &&
                           !(t.flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpUrg)) &&
                           (pk.checksumValid || TcpChecksumValid(p, pk.length));
    if (!candidate) {
      output(pk);
      continue;
    }
    Group* g = nullptr;
    for (size_t k = groupCount; k-- > 0;) {
      if (matches(groups[k], p, t)) {
        g = &groups[k];
        break;
      }
    }
    if (g) {
      Output& o = outputs_[g->output];
      if (o.segments == 1) {
        // The first segment becomes headers of its own and a view of its payload.
        const size_t headers = g->head.ipHeader + g->head.tcpHeader;
        std::memcpy(o.header, g->first, headers);
        o.headerLength = headers;
        o.parts[0] = ByteRange{};
        o.parts.push_back(ByteRange{g->first + headers, g->head.payload});
      }
      o.parts.push_back(ByteRange{p + t.ipHeader + t.tcpHeader, t.payload});
      o.total += t.payload;
      if (t.flags & kTcpPsh) o.header[t.ipHeader + 13] |= kTcpPsh;
      o.segments += 1;
      g->nextSeq = t.seq + static_cast<uint32_t>(t.payload);
      g->lastId = ReadBe16(p + 4);
      // A short segment or a push ends the group: nothing may follow it inside one super-frame.
      if (t.payload < o.gsoSize || (t.flags & kTcpPsh)) g->closed = true;
      continue;
    }
    // This flow's earlier group (if any) is done: a new one starts here, in this packet's place.
    for (size_t k = 0; k < groupCount; ++k) {
      const uint8_t* a = groups[k].first;
      if (std::memcmp(a + 12, p + 12, 8) == 0 && std::memcmp(a + groups[k].head.ipHeader, p + t.ipHeader, 4) == 0) {
        groups[k].closed = true;
      }
    }
    if (groupCount == kMaxSegments) {
      // Too many flows in one batch: the oldest group stops growing.
      for (size_t k = 1; k < groupCount; ++k) groups[k - 1] = groups[k];
      --groupCount;
    }
    Group& ng = groups[groupCount++];
    ng = Group();
    ng.output = n;
    ng.first = p;
    ng.head = t;
    ng.nextSeq = t.seq + static_cast<uint32_t>(t.payload);
    ng.lastId = ReadBe16(p + 4);
    ng.closed = (t.flags & kTcpPsh) != 0;
    output(pk).gsoSize = t.payload;
  }
  // Outputs of two or more segments become super-frames: length and IP checksum, the TCP checksum left partial
  // for the stack (each segment's own checksum was verified above).
  for (size_t i = 0; i < n; ++i) {
    Output& o = outputs_[i];
    if (o.segments < 2) continue;
    uint8_t* p = o.header;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    const size_t thl = static_cast<size_t>(p[ihl + 12] >> 4) * 4;
    PutBe16(p + 2, static_cast<uint16_t>(o.total));
    SetIpv4Checksum(p, ihl);
    PutBe16(p + ihl + 16, ChecksumFold(PseudoHeaderSum(p, kIpProtocolTcp, o.total - ihl)));
    o.vnet.flags = kVnetFlagNeedsCsum;
    o.vnet.gsoType = kVnetGsoTcpV4;
    o.vnet.headerLength = static_cast<uint16_t>(kEthernetHeaderBytes + ihl + thl);
    o.vnet.gsoSize = static_cast<uint16_t>(o.gsoSize);
    o.vnet.csumStart = static_cast<uint16_t>(kEthernetHeaderBytes + ihl);
    o.vnet.csumOffset = 16;
  }
  copied_ = 0;
  return n;
}

}  // namespace qm
