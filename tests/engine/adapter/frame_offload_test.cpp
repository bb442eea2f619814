// Cutting TCP super-frames into wire-sized frames and coalescing received segments back into super-frames: the
// headers and checksums of every piece (checked by an independent summation here), what may and may not be merged,
// and that a coalesced super-frame cuts back into the segments it was made of.
#include "engine/adapter/frame_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qm::SegmentResult;
using qm::TcpCoalescer;
using qm::VnetHeader;

// Bits of the flags byte, which is byte 13 of the TCP header and so byte 33 of a packet with a
// 20-byte IP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Plain 16-bit one's-complement sum, the textbook way.
uint32_t NaiveSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Carries pile up in the upper half and are folded only at the end. That is enough for 64 KiB:
  // 32768 words of 0xFFFF stay below 2^32.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero. A sum can therefore be
  // carried on into another range only after an even number of bytes.
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folded but not complemented: callers that store a checksum apply ~ themselves, callers that
  // verify one compare with 0xFFFF.
  return sum;
}
// The sum runs over the stored checksum too; a correct one brings the total to 0xFFFF, so no field
// has to be cleared first.
bool IpChecksumOk(const uint8_t* ip) { return NaiveSum(ip, static_cast<size_t>(ip[0] & 15) * 4) == 0xFFFF; }
// Same check for TCP or UDP, with the pseudo-header (both addresses, a zero byte, protocol,
// transport length) summed first. `length` is the whole IP packet, from which the header is taken
// off.
bool TransportOk(const uint8_t* ip, size_t length) {
  const size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = ip[9];
  Put16(pseudo + 10, static_cast<uint16_t>(length - ihl));
  return NaiveSum(ip + ihl, length - ihl, NaiveSum(pseudo, 12)) == 0xFFFF;
}
// Computes the value to store, in network order via Put16. `field` is the checksum's offset inside
// the transport header, 16 for TCP and 6 for UDP. It is cleared in a copy, so whatever the packet
// holds there does not matter.
uint16_t NaiveTransport(const uint8_t* ip, size_t length, size_t field) {
  std::vector<uint8_t> copy(ip, ip + length);
  const size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  copy[ihl + field] = copy[ihl + field + 1] = 0;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = ip[9];
  Put16(pseudo + 10, static_cast<uint16_t>(length - ihl));
  return static_cast<uint16_t>(~NaiveSum(copy.data() + ihl, length - ihl, NaiveSum(pseudo, 12)));
}

// Describes one segment for TcpPacket; numbers are in host order. The defaults give an empty ACK,
// and tests change just the fields they are about.
struct Tcp {
  uint32_t src = 0x0A930A01, dst = 0x0A930A02;
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 777;
  uint8_t flags = kAck;
  size_t options = 0;  // bytes of options (multiple of 4)
  uint8_t optionFill = 1;
  bool df = true;
  uint16_t id = 100;
  uint16_t window = 501;
  size_t payload = 0;
  uint8_t fill = 0;  // payload byte i = fill + i
};

// An IPv4 packet with a TCP segment and correct checksums.
std::vector<uint8_t> TcpPacket(const Tcp& t) {
  // Must stay at or below 60 bytes, since the header length nibble holds at most 15 words;
  // `options` can thus be 40 at most.
  const size_t thl = 20 + t.options;
  std::vector<uint8_t> p(20 + thl + t.payload);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[4], t.id);
  p[6] = t.df ? 0x40 : 0;
  p[8] = 64;
  p[9] = 6;
  Put32(&p[12], t.src);
  Put32(&p[16], t.dst);
  uint8_t* tcp = &p[20];
  Put16(tcp, t.sport);
  Put16(tcp + 2, t.dport);
  Put32(tcp + 4, t.seq);
  Put32(tcp + 8, t.ack);
  // With 12 option bytes the header has 32 bytes, 8 words, so the byte becomes 0x80.
  tcp[12] = static_cast<uint8_t>((thl / 4) << 4);
  tcp[13] = t.flags;
  Put16(tcp + 14, t.window);
  for (size_t i = 0; i < t.options; ++i) tcp[20 + i] = static_cast<uint8_t>(t.optionFill + i);
  for (size_t i = 0; i < t.payload; ++i) tcp[thl + i] = static_cast<uint8_t>(t.fill + i);
  // The header sum has to run while bytes 10 and 11 are still zero. The TCP checksum can follow in
  // either order, because its pseudo-header does not include the IP checksum.
  Put16(&p[10], static_cast<uint16_t>(~NaiveSum(p.data(), 20)));
  Put16(tcp + 16, NaiveTransport(p.data(), p.size(), 16));
  return p;
}

// The MACs are the same on every call, so frames built here can be compared byte for byte with
// frames that were cut from a super-frame.
std::vector<uint8_t> Ethernet(const std::vector<uint8_t>& ip, uint16_t type = 0x0800) {
  std::vector<uint8_t> f(14 + ip.size(), 0);
  f[0] = 2;
  f[6] = 2;
  f[11] = 1;
  Put16(&f[12], type);
  if (!ip.empty()) std::memcpy(f.data() + 14, ip.data(), ip.size());
  return f;
}

// Both header lengths are read from the packet, so options are skipped. The end is the vector's
// end, not the IP total length.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& ip) {
  const size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
  const size_t thl = static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
  return std::vector<uint8_t>(ip.begin() + static_cast<long>(ihl + thl), ip.end());
}

TEST(FrameOffload, SuperFramesAreCutIntoSegmentsWithTheirOwnHeaders) {
  struct Case {
    const char* name;
    size_t payload, mss, options;
    bool df;
    uint8_t flags;
  };
  // The number of pieces is the payload divided by the segment size, rounded up. The 64 KiB row
  // has 65483 payload bytes, which make 48 full segments of 1348 and one of 779.
  const Case cases[] = {
      {"exact multiple, timestamps", 4 * 1348, 1348, 12, true, kAck | kPsh},
      {"short last segment", 3 * 1360 + 17, 1360, 0, true, kAck | kPsh | kFin},
      {"without DF", 2 * 1000 + 1, 1000, 0, false, kAck},
      {"CWR only on the first", 3 * 500, 500, 8, true, kAck | kCwr | kPsh},
      {"full 64 KiB", 65535 - 20 - 32, 1348, 12, true, kAck},
      {"one segment only", 700, 1348, 0, true, kAck | kPsh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp t;
    t.payload = c.payload;
    t.options = c.options;
    t.df = c.df;
    t.flags = c.flags;
    // The wrap lies 4096 bytes in. In the 64 KiB case it shows in the headers as well: the fifth
    // segment starts at 0xFFFFF000 + 4 * 1348, which is 0x00000510.
    t.seq = 0xFFFFF000;  // wraps inside the frame
    t.id = 0xFFFE;       // and so does the id
    std::vector<uint8_t> ip = TcpPacket(t);
    std::vector<uint8_t> frame = Ethernet(ip);
    VnetHeader v;
    v.flags = qm::kVnetFlagNeedsCsum;
    v.gsoType = qm::kVnetGsoTcpV4;
    v.gsoSize = static_cast<uint16_t>(c.mss);
    // Covers everything that is repeated in front of each piece: Ethernet, IP and TCP header with
    // options, 66 bytes for 12 option bytes.
    v.headerLength = static_cast<uint16_t>(14 + 20 + 20 + c.options);
    // Counted from the start of the frame (14 + 20), while csumOffset counts from csumStart; the
    // field is therefore at byte 50.
    v.csumStart = 34;
    v.csumOffset = 16;
    // The stack leaves the pseudo-header sum in the field of a super-frame; what is there must not matter.
    frame[14 + 20 + 16] = 0x12;
    std::vector<std::vector<uint8_t>> out;
    size_t count = 0;
    ASSERT_EQ(qm::SegmentFrame(v, frame.data(), frame.size(), out, count), SegmentResult::Ok);
    // Rounded up: 4097 bytes at 1360 give (4097 + 1359) / 1360 = 4 segments.
    const size_t expected = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(count, expected);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t>& f = out[i];
      ASSERT_GE(f.size(), 54u);
      EXPECT_EQ(0, std::memcmp(f.data(), frame.data(), 14));
      const uint8_t* s = f.data() + 14;
      const size_t ipLength = f.size() - 14;
      // All but the last piece are full; the last takes the rest, here 4097 - 3 * 1360 = 17 bytes.
      const size_t take = i + 1 < count ? c.mss : c.payload - c.mss * (count - 1);
      EXPECT_EQ(ipLength, 40 + c.options + take);
      EXPECT_EQ(Be16(s + 2), ipLength);
      // The id counts up by one per piece and wraps at 16 bits: 0xFFFE, 0xFFFF, 0x0000.
      EXPECT_EQ(Be16(s + 4), static_cast<uint16_t>(0xFFFE + i));
      EXPECT_EQ(s[6] & 0x40, c.df ? 0x40 : 0);
      EXPECT_TRUE(IpChecksumOk(s));
      EXPECT_TRUE(TransportOk(s, ipLength));
      EXPECT_TRUE(qm::TcpChecksumValid(s, ipLength));
      EXPECT_EQ(Be32(s + 24), static_cast<uint32_t>(0xFFFFF000u + i * c.mss));
      const bool last = i + 1 == count;
      // FIN and PSH speak for the end of the data and belong on the last piece, CWR must be
      // signalled once and stays on the first. ACK, CWR and PSH over three pieces become ACK+CWR,
      // ACK, ACK+PSH.
      uint8_t want = c.flags;
      if (!last) want &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) want &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(s[33], want);
      // Options, window and ack travel unchanged.
      EXPECT_EQ(0, std::memcmp(s + 28, ip.data() + 28, 5));
      // Byte 33 is left out between the two comparisons because the flags differ from piece to
      // piece and are checked above.
      EXPECT_EQ(0, std::memcmp(s + 34, ip.data() + 34, 2));
      EXPECT_EQ(0, std::memcmp(s + 40, ip.data() + 40, c.options));
      std::vector<uint8_t> part = Payload(std::vector<uint8_t>(s, s + ipLength));
      joined.insert(joined.end(), part.begin(), part.end());
    }
    // Catches bytes lost, doubled or swapped at the cuts, which lengths and checksums of single
    // pieces would not show.
    EXPECT_EQ(joined, Payload(ip));
  }
}

TEST(FrameOffload, ChecksumLeftToTheDeviceIsCompleted) {
  // A TCP ACK and a UDP datagram whose checksum field holds only the pseudo-header sum, as the stack leaves it.
  Tcp t;
  // The last byte has to be padded with zero for the sum.
  t.payload = 33;  // odd length
  std::vector<uint8_t> tcp = TcpPacket(t);
  std::vector<uint8_t> udp(20 + 8 + 21);
  udp[0] = 0x45;
  Put16(&udp[2], static_cast<uint16_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  Put32(&udp[12], 0x0A930A01);
  Put32(&udp[16], 0x0A930A02);
  Put16(&udp[20], 5353);
  Put16(&udp[22], 5354);
  Put16(&udp[24], static_cast<uint16_t>(udp.size() - 20));
  for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i * 7);
  Put16(&udp[10], static_cast<uint16_t>(~NaiveSum(udp.data(), 20)));
  // Done with the length already in the UDP header, since the checksum covers that header too.
  Put16(&udp[26], NaiveTransport(udp.data(), udp.size(), 6));
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    size_t field;
  };
  const Case cases[] = {{"tcp", tcp, 16}, {"udp", udp, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = Ethernet(c.ip);
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, c.ip.data() + 12, 8);
    pseudo[9] = c.ip[9];
    Put16(pseudo + 10, static_cast<uint16_t>(c.ip.size() - 20));
    // Stored without the complement: the device sums from csumStart to the end of the frame, this
    // value included, and stores the complement of the result.
    Put16(&frame[14 + 20 + c.field], static_cast<uint16_t>(NaiveSum(pseudo, 12)));
    // The GSO fields keep their defaults, so the frame has to come out whole with only its
    // checksum finished.
    VnetHeader v;
    v.flags = qm::kVnetFlagNeedsCsum;
    v.csumStart = 34;
    v.csumOffset = static_cast<uint16_t>(c.field);
    std::vector<std::vector<uint8_t>> out;
    size_t count = 0;
    ASSERT_EQ(qm::SegmentFrame(v, frame.data(), frame.size(), out, count), SegmentResult::Ok);
    ASSERT_EQ(count, 1u);
    // The packet had its correct checksum before the field was overwritten, so equality shows both
    // the right value and that no other byte changed.
    EXPECT_EQ(out[0], Ethernet(c.ip));
  }
  // A frame the device has nothing to do for passes unchanged.
  VnetHeader none;
  std::vector<uint8_t> frame = Ethernet(tcp);
  std::vector<std::vector<uint8_t>> out;
  size_t count = 0;
  ASSERT_EQ(qm::SegmentFrame(none, frame.data(), frame.size(), out, count), SegmentResult::Ok);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0], frame);
}

TEST(FrameOffload, FramesThatCannotBeCutAreRefused) {
  Tcp t;
  t.payload = 3000;
  const std::vector<uint8_t> good = Ethernet(TcpPacket(t));
  // A header that fits `good`. The cases below spoil either the frame or this header, so that each
  // refusal has one cause.
  VnetHeader gso;
  gso.flags = qm::kVnetFlagNeedsCsum;
  gso.gsoType = qm::kVnetGsoTcpV4;
  gso.gsoSize = 1000;
  gso.csumStart = 34;
  gso.csumOffset = 16;
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    VnetHeader vnet;
    SegmentResult want;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> f = good;
    f[14 + 9] = 17;  // UDP under a TCP GSO header
    cases.push_back({"not tcp", f, gso, SegmentResult::Malformed});
  }
  // After 14 + 20 bytes only 6 bytes of the TCP header are left.
  cases.push_back({"truncated headers", std::vector<uint8_t>(good.begin(), good.begin() + 40), gso,
                   SegmentResult::Malformed});
  {
    std::vector<uint8_t> f = good;
    f[14 + 20 + 12] = 0x40;  // 16 bytes, below the minimum
    cases.push_back({"tcp header too short", f, gso, SegmentResult::Malformed});
  }
  {
    std::vector<uint8_t> f = good;
    f[14 + 6] |= 0x20;  // more fragments
    cases.push_back({"fragment", f, gso, SegmentResult::Malformed});
  }
  {
    VnetHeader zero = gso;
    // With a size of zero there is no step to cut by; dividing by it or advancing by it must not
    // be tried.
    zero.gsoSize = 0;
    cases.push_back({"zero segment size", good, zero, SegmentResult::Malformed});
  }
  {
    VnetHeader udp = gso;
    // The frame itself is fine here and in the next case: the GSO type alone leads to Unsupported,
    // which is kept apart from Malformed.
    udp.gsoType = qm::kVnetGsoUdp;
    cases.push_back({"udp fragmentation", good, udp, SegmentResult::Unsupported});
    VnetHeader v6 = gso;
    v6.gsoType = qm::kVnetGsoTcpV6;
    cases.push_back({"tcp over ipv6", good, v6, SegmentResult::Unsupported});
  }
  {
    VnetHeader csum;
    csum.flags = qm::kVnetFlagNeedsCsum;
    // The start is the last byte of the frame and still inside, but the field lies 16 bytes on:
    // 3053 + 16 in a frame of 3054 bytes.
    csum.csumStart = static_cast<uint16_t>(good.size() - 1);
    csum.csumOffset = 16;
    cases.push_back({"checksum field outside the frame", good, csum, SegmentResult::Malformed});
  }
  {
    std::vector<uint8_t> f = good;
    // Only the EtherType says IPv6; the bytes behind it are still the good IPv4 packet.
    f[12] = 0x86;
    f[13] = 0xDD;
    cases.push_back({"not ipv4", f, gso, SegmentResult::Malformed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> out;
    // Starts at a value that no refusal should leave, so the check for 0 proves that the count is
    // reset on failure too.
    size_t count = 7;
    EXPECT_EQ(qm::SegmentFrame(c.vnet, c.frame.data(), c.frame.size(), out, count), c.want);
    EXPECT_EQ(count, 0u);
  }
}

// What one batch of packets turns into: per output its GSO type and the number of payload bytes.
struct Written {
  VnetHeader vnet;
  std::vector<uint8_t> ip;
};
// How the packets are added: copied, as views of the caller's bytes, or every other one each way.
enum class AddMode { Copies, Views, Mixed };
// Adds the whole batch, then flushes once. `packets` has to outlive the flush, because in the view
// modes the coalescer works on the caller's bytes until then.
std::vector<Written> Coalesce(TcpCoalescer& c, const std::vector<std::vector<uint8_t>>& packets,
                              AddMode mode = AddMode::Copies) {
  for (size_t i = 0; i < packets.size(); ++i) {
    const bool view = mode == AddMode::Views || (mode == AddMode::Mixed && i % 2 == 1);
    if (view) {
      c.AddView(packets[i].data(), packets[i].size());
    } else {
      c.Add(packets[i].data(), packets[i].size());
    }
  }
  std::vector<Written> out;
  c.Flush([&](const VnetHeader& v, const qm::ByteRange* parts, size_t count) {
    Written w{v, {}};
    // An output comes as a list of byte ranges that need not lie next to each other. They are
    // joined inside the callback, so the tests get one contiguous packet and keep no pointer into
    // the coalescer or the input.
    for (size_t i = 0; i < count; ++i) w.ip.insert(w.ip.end(), parts[i].data, parts[i].data + parts[i].length);
    out.push_back(std::move(w));
  });
  return out;
}

// Segments of one flow: `sizes` payload bytes each, following on in sequence and id.
std::vector<std::vector<uint8_t>> Flow(Tcp t, const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t s : sizes) {
    t.payload = s;
    out.push_back(TcpPacket(t));
    // Sequence number and fill both advance by the payload, so the byte pattern runs on across
    // segments. A size of 0 leaves the sequence where it was, while the id still counts up.
    t.seq += static_cast<uint32_t>(s);
    t.id = static_cast<uint16_t>(t.id + 1);
    t.fill = static_cast<uint8_t>(t.fill + s);
  }
  return out;
}

TEST(FrameOffload, InOrderSegmentsOfOneFlowBecomeOneSuperFrameThatCutsBack) {
  Tcp t;
  t.options = 12;
  std::vector<std::vector<uint8_t>> segs = Flow(t, {1348, 1348, 1348, 1348, 600});
  // Byte 13 of the TCP header holds the flags; PSH on the last segment ends a run without keeping
  // that segment out of it.
  segs.back()[20 + 13] |= kPsh;
  // The last one's checksum must be redone after the PSH change.
  Put16(&segs.back()[20 + 16], NaiveTransport(segs.back().data(), segs.back().size(), 16));
  TcpCoalescer c;
  std::vector<Written> out = Coalesce(c, segs);
  ASSERT_EQ(out.size(), 1u);
  const Written& w = out[0];
  EXPECT_EQ(w.vnet.gsoType, qm::kVnetGsoTcpV4);
  EXPECT_EQ(w.vnet.flags, qm::kVnetFlagNeedsCsum);
  // The size of the full segments, not of the short last one: the device cuts at this step and the
  // 600 bytes are what remains.
  EXPECT_EQ(w.vnet.gsoSize, 1348);
  EXPECT_EQ(w.vnet.headerLength, 14 + 20 + 32);
  EXPECT_EQ(w.vnet.csumStart, 34);
  EXPECT_EQ(w.vnet.csumOffset, 16);
  // 20 + 32 header bytes and 4 * 1348 + 600 of payload make 6044.
  EXPECT_EQ(Be16(&w.ip[2]), w.ip.size());
  EXPECT_TRUE(IpChecksumOk(w.ip.data()));
  EXPECT_EQ(w.ip[33] & kPsh, kPsh);
  std::vector<uint8_t> all;
  for (const auto& s : segs) {
    std::vector<uint8_t> p = Payload(s);
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(Payload(w.ip), all);
  // The device would cut it into exactly the segments that came in.
  std::vector<uint8_t> frame = Ethernet(w.ip);
  std::vector<std::vector<uint8_t>> back;
  size_t count = 0;
  ASSERT_EQ(qm::SegmentFrame(w.vnet, frame.data(), frame.size(), back, count), SegmentResult::Ok);
  ASSERT_EQ(count, segs.size());
  // Equality includes ids and checksums. It holds because the ids of the flow count up from 100,
  // just as the cutting numbers its pieces.
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(back[i], Ethernet(segs[i])) << i;
}

TEST(FrameOffload, OnlyWhatMayBeMergedIsMerged) {
  Tcp t;
  Tcp other = t;
  other.sport = 40001;
  other.seq = 50000;
  // Changes one byte and redoes both checksums, so that a packet is kept out of a run for that
  // byte and not for a bad sum. The IP field is cleared first because the sum covers it. Fits
  // packets with a 20-byte IP header only.
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t value) {
    p[at] = value;
    Put16(&p[10], 0);
    Put16(&p[10], static_cast<uint16_t>(~NaiveSum(p.data(), 20)));
    Put16(&p[36], NaiveTransport(p.data(), p.size(), 16));
    return p;
  };
  std::vector<uint8_t> udp = TcpPacket(t);
  udp[9] = 17;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    // In output order. The numbers of a case must add up to its packets, which is checked at the
    // end of the loop.
    std::vector<size_t> segmentsPerOutput;  // 1 = written as it came
  };
  std::vector<Case> cases;
  {
    // The 400 bytes may join as the last piece, but nothing may follow them: every piece except
    // the last must have the full size, or the device would cut at other places.
    auto f = Flow(t, {1000, 1000, 400, 1000});
    cases.push_back({"a short segment ends the run", f, {3, 1}});
  }
  {
    auto f = Flow(t, {1000, 1000, 1000});
    f[1] = with(f[1], 33, kAck | kPsh);
    cases.push_back({"a push ends the run", f, {2, 1}});
  }
  {
    auto f = Flow(t, {1000, 1000, 1000, 1000});
    // The order becomes 0, 1, 3, 2. Segment 3 leaves a gap after 1 and opens a new run, and 2 does
    // not follow on 3, so both stay single.
    std::swap(f[2], f[3]);
    cases.push_back({"out of order", f, {2, 1, 1}});
  }
  {
    auto a = Flow(t, {1000, 1000, 1000});
    auto b = Flow(other, {900, 900});
    // Flows are collected side by side, and outputs appear in the order of each flow's first
    // packet, so the run of three comes first.
    cases.push_back({"two flows interleaved", {a[0], b[0], a[1], b[1], a[2]}, {3, 2}});
  }
  {
    auto f = Flow(t, {1000, 1000});
    // The packet in between does not close the run: the second segment still joins the first, and
    // the other protocol's packet comes out after them.
    f.insert(f.begin() + 1, udp);
    cases.push_back({"other protocols pass in place", f, {2, 1}});
  }
  {
    auto f = Flow(t, {1000, 1000, 1000});
    // The third segment cannot join the first either, as its sequence number is 1000 bytes too far
    // on.
    f[1] = with(f[1], 33, kAck | kFin);
    cases.push_back({"fin passes alone", f, {1, 1, 1}});
    auto g = Flow(t, {1000, 1000});
    g[0] = with(g[0], 33, kSyn | kAck);
    cases.push_back({"syn passes alone", g, {1, 1}});
  }
  {
    auto f = Flow(t, {1000, 1000, 1000});
    // Merging it would be harmful: cutting computes fresh checksums, so the damaged byte would
    // reach the receiver with a valid one.
    f[1][20 + 20 + 5] ^= 0xFF;  // payload corrupted, checksum left as it was
    cases.push_back({"bad checksum passes alone", f, {1, 1, 1}});
  }
  {
    Tcp ts = t;
    ts.options = 12;
    auto f = Flow(ts, {1000, 1000});
    Tcp ts2 = ts;
    ts2.optionFill = 9;  // another timestamp
    // Sequence number and id follow on exactly, which leaves the options as the only reason not to
    // merge.
    ts2.seq = ts.seq + 2000;
    ts2.id = static_cast<uint16_t>(ts.id + 2);
    ts2.payload = 1000;
    f.push_back(TcpPacket(ts2));
    cases.push_back({"different options", f, {2, 1}});
  }
  {
    Tcp nodf = t;
    nodf.df = false;
    auto f = Flow(nodf, {1000, 1000, 1000});
    // Byte 5 is the low half of the id: 102 becomes 119. Cutting would number the third piece 102
    // again, and without DF the id matters for reassembly.
    f[2] = with(f[2], 5, 0x77);  // id that does not follow on
    cases.push_back({"ids must follow without DF", f, {2, 1}});
    Tcp df = t;
    auto g = Flow(df, {1000, 1000});
    g[1] = with(g[1], 5, 0x77);
    cases.push_back({"ids do not matter with DF", g, {2}});
  }
  {
    auto f = Flow(t, {1000, 1000});
    // One super-frame has one IP header for all its pieces, so a TTL of 63 beside 64 could not be
    // restored.
    f[1] = with(f[1], 8, 63);  // another TTL
    cases.push_back({"ip header differs", f, {1, 1}});
  }
  {
    // The ACK has no payload and the same sequence number as the segment after it; it stays out,
    // and the two data segments still merge.
    auto f = Flow(t, {0, 1000, 1000});  // a pure ACK first
    cases.push_back({"pure ack passes alone", f, {1, 2}});
  }
  {
    std::vector<size_t> sizes(70, 900);
    cases.push_back({"at most 64 segments", Flow(t, sizes), {64, 6}});
    // 50 packets stay under the limit of 64, so only the size can end the run: a 47th segment
    // would make 47 * 1400 + 40 = 65840 bytes.
    std::vector<size_t> big(50, 1400);
    // 46 segments of 1400 with 40 header bytes reach the 65535-byte limit.
    cases.push_back({"at most 64 KiB", Flow(t, big), {46, 4}});
  }
  TcpCoalescer c;  // one coalescer for every case: nothing may leak from one batch into the next
  for (const Case& k : cases) for (AddMode mode : {AddMode::Copies, AddMode::Views, AddMode::Mixed}) {
    SCOPED_TRACE(k.name);
    SCOPED_TRACE(static_cast<int>(mode));
    // A deep copy taken before the run, because views hand out pointers to the very bytes compared
    // below.
    const std::vector<std::vector<uint8_t>> before = k.packets;
    std::vector<Written> out = Coalesce(c, k.packets, mode);
    // Viewed packets are read, never written.
    EXPECT_EQ(k.packets, before);
    ASSERT_EQ(out.size(), k.segmentsPerOutput.size());
    size_t input = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Written& w = out[i];
      if (k.segmentsPerOutput[i] == 1) {
        // A single packet carries no offload request, so its own checksums must already be
        // complete.
        EXPECT_EQ(w.vnet.gsoType, qm::kVnetGsoNone);
        EXPECT_EQ(w.vnet.flags, 0);
        // Written as it came: find it among the inputs.
        bool found = false;
        for (const auto& p : k.packets) found = found || p == w.ip;
        EXPECT_TRUE(found);
      } else {
        EXPECT_EQ(w.vnet.gsoType, qm::kVnetGsoTcpV4);
        EXPECT_LE(w.ip.size(), 65535u);
        EXPECT_TRUE(IpChecksumOk(w.ip.data()));
        std::vector<uint8_t> frame = Ethernet(w.ip);
        std::vector<std::vector<uint8_t>> back;
        size_t count = 0;
        ASSERT_EQ(qm::SegmentFrame(w.vnet, frame.data(), frame.size(), back, count), SegmentResult::Ok);
        EXPECT_EQ(count, k.segmentsPerOutput[i]);
        // The id and with it the IP checksum may differ from the input's (DF packets need no id sequence).
        auto masked = [](std::vector<uint8_t> f) {
          // Bytes 4 and 5 of the IP header are the id, 10 and 11 its checksum. The TCP checksum is
          // not masked: it does not cover the id and has to match the input's.
          f[14 + 4] = f[14 + 5] = f[14 + 10] = f[14 + 11] = 0;
          return f;
        };
        for (size_t j = 0; j < count; ++j) {
          // Needed separately, since the comparison below masks this checksum out.
          EXPECT_TRUE(IpChecksumOk(back[j].data() + 14));
          bool found = false;
          // Searched instead of taken by index, because interleaved flows and reordered packets
          // put a piece at another place than in the input.
          for (const auto& p : k.packets) found = found || masked(Ethernet(p)) == masked(back[j]);
          EXPECT_TRUE(found) << "segment " << j << " of the super-frame is not one of the inputs";
        }
      }
      input += k.segmentsPerOutput[i];
    }
    // Nothing may be dropped or written twice, whatever the batch was split into.
    EXPECT_EQ(input, k.packets.size());
  }
}

TEST(FrameOffload, ChecksumSumsMatchTheTextbookSum) {
  // Every length from 0 to 200 (several steps of each bulk loop and every tail), at every offset within 16
  // bytes, against the 16-bit loop; then a full super-frame of all-ones bytes, the worst case for the lanes.
  std::vector<uint8_t> data(240);
  // 37 is odd, so the 240 bytes all differ and a byte that is skipped or read twice changes the
  // sum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n = 0; n <= 200; ++n) {
      // Start values stand for a sum carried over from an earlier range. 0x3FFFC is 4 * 0xFFFF,
      // wider than 16 bits, so its carries must survive until the fold.
      for (uint32_t start : {0u, 0x1234u, 0xFFFFu, 0x3FFFCu}) {
        EXPECT_EQ(qm::ChecksumFold(qm::ChecksumAdd(data.data() + offset, n, start)),
                  NaiveSum(data.data() + offset, n, start))
            << n << " " << start << " at " << offset;
      }
    }
  }
  // The length is odd, so the largest input also goes through the single-byte tail.
  std::vector<uint8_t> ones(65535, 0xFF);
  EXPECT_EQ(qm::ChecksumFold(qm::ChecksumAdd(ones.data(), ones.size())), NaiveSum(ones.data(), ones.size(), 0));
}

}  // namespace
