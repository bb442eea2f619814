// Frame helpers of the TUN path: derived MACs, the IPv4 view with its fragment-aware port fields, broadcasts,
// ARP answers and the Ethernet header of frames written to the adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/adapter/ethernet_frame.h"

namespace {

// Sets just the bytes the tests depend on; total length and checksum stay zero. `ihlWords` is not
// checked against `total`, so a header that claims more bytes than the packet has can be built on
// purpose.
std::vector<uint8_t> Ipv4(uint8_t protocol, uint32_t src, uint32_t dst, size_t total, uint16_t fragmentField = 0,
                          uint8_t ihlWords = 5) {
  // The header fields are written in full and the packet cut to `total` afterwards (shorter packets included).
  std::vector<uint8_t> p(std::max<size_t>(total, 20), 0);
  // Version 4 sits in the high nibble and the header length in 32-bit words in the low one: 6
  // words give 0x46, a 24-byte header. `ihlWords` must stay below 16 or it spills into the
  // version.
  p[0] = static_cast<uint8_t>(0x40 | ihlWords);
  // The top three bits are flags (0x4000 don't fragment, 0x2000 more fragments), the lower 13 the
  // offset in units of 8 bytes.
  p[6] = static_cast<uint8_t>(fragmentField >> 8);
  p[7] = static_cast<uint8_t>(fragmentField);
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  // Cutting comes last so that the writes above stay inside the buffer even for a 19-byte packet,
  // which then just loses its last address byte.
  p.resize(total);
  return p;
}

// The vector is not grown, so it must already hold `headerLength` + 4 bytes.
void SetPorts(std::vector<uint8_t>& p, size_t headerLength, uint16_t sport, uint16_t dport) {
  p[headerLength] = static_cast<uint8_t>(sport >> 8);
  p[headerLength + 1] = static_cast<uint8_t>(sport);
  p[headerLength + 2] = static_cast<uint8_t>(dport >> 8);
  p[headerLength + 3] = static_cast<uint8_t>(dport);
}

}  // namespace

TEST(EthernetFrame, DerivedMacUsesTheLastTwoAddressBytes) {
  uint8_t mac[6];
  qm::DeriveMac(0x0A931407u, mac);  // 10.147.20.7
  // The address ends in .20.7, which is 0x14, 0x07. The leading 0x02 marks a locally administered
  // unicast address.
  const uint8_t expected[6] = {0x02, 0x00, 0x00, 0x00, 0x14, 0x07};
  EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
}

TEST(EthernetFrame, OtherOverlayPorts) {
  EXPECT_TRUE(qm::IsOtherOverlayPort(9993));
  EXPECT_TRUE(qm::IsOtherOverlayPort(59100));
  EXPECT_FALSE(qm::IsOtherOverlayPort(19972));
  EXPECT_FALSE(qm::IsOtherOverlayPort(0));
}

TEST(EthernetFrame, Ipv4ParsingRefusesWhatTheFiltersCannotRead) {
  // The header length rows count in words: 4 words are 16 bytes, below the minimum of 20; 11 words
  // are 44 bytes in a 40-byte packet; 6 words are 24 bytes and fit into 44.
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool ok;
  } cases[] = {
      {"19 bytes", Ipv4(17, 1, 2, 19), false},
      {"20 bytes", Ipv4(17, 1, 2, 20), true},
      {"version 6", Ipv4(17, 1, 2, 40), false},
      {"header length 16", Ipv4(17, 1, 2, 40, 0, 4), false},
      {"header length beyond the packet", Ipv4(17, 1, 2, 40, 0, 11), false},
      {"options inside the packet", Ipv4(17, 1, 2, 44, 0, 6), true},
  };
  // Only the version nibble changes; the length nibble stays 5, so the version alone has to cause
  // the refusal.
  cases[2].packet[0] = 0x65;
  for (const auto& c : cases) {
    qm::Ipv4View v;
    EXPECT_EQ(qm::ParseIpv4Packet(c.packet.data(), c.packet.size(), v), c.ok) << c.what;
  }
  auto p = Ipv4(6, 0x0A931409u, 0x0A931405u, 44, 0, 6);
  qm::Ipv4View v;
  ASSERT_TRUE(qm::ParseIpv4Packet(p.data(), p.size(), v));
  // The view gives the length in bytes, not words, and the addresses as numbers with the first
  // octet on top.
  EXPECT_EQ(v.headerLength, 24u);
  EXPECT_EQ(v.protocol, 6);
  EXPECT_EQ(v.source, 0x0A931409u);
  EXPECT_EQ(v.destination, 0x0A931405u);
}

TEST(EthernetFrame, PortsComeOnlyFromFirstFragments) {
  struct Case {
    const char* what;
    uint8_t protocol;
    // Raw header value: offset 185 stands for 185 * 8 = 1480 bytes into the datagram, where
    // payload lies instead of ports.
    uint16_t fragmentField;
    size_t total;
    bool hasPorts;
  } cases[] = {
      {"UDP unfragmented", 17, 0x0000, 28, true},
      {"TCP with don't-fragment", 6, 0x4000, 40, true},
      {"first fragment (more fragments, offset 0)", 17, 0x2000, 28, true},
      {"later fragment (offset 185)", 17, 0x2000 | 185, 28, false},
      {"last fragment (offset 370)", 6, 370, 40, false},
      {"UDP with 3 bytes after the header", 17, 0, 23, false},
      {"ICMP", 1, 0, 28, false},
  };
  for (const auto& c : cases) {
    auto p = Ipv4(c.protocol, 1, 2, c.total, c.fragmentField);
    // Both ports need 20 + 4 bytes, so the 23-byte packet gets none. Later fragments and ICMP do
    // get these bytes, which shows that HasPorts() does not go by content.
    if (c.total >= 24) SetPorts(p, 20, 4000, 53);
    qm::Ipv4View v;
    ASSERT_TRUE(qm::ParseIpv4Packet(p.data(), p.size(), v)) << c.what;
    EXPECT_EQ(v.HasPorts(), c.hasPorts) << c.what;
    if (c.hasPorts) {
      EXPECT_EQ(v.SourcePort(), 4000) << c.what;
      EXPECT_EQ(v.DestinationPort(), 53) << c.what;
    }
  }
}

TEST(EthernetFrame, Broadcasts) {
  const uint32_t net = 0x0A931400u, mask = 0xFFFFFF00u;
  EXPECT_TRUE(qm::IsIpv4Broadcast(0xFFFFFFFFu, 0, 0));
  EXPECT_TRUE(qm::IsIpv4Broadcast(0x0A9314FFu, net, mask));
  EXPECT_FALSE(qm::IsIpv4Broadcast(0x0A9314FFu, 0, 0));
  EXPECT_FALSE(qm::IsIpv4Broadcast(0x0A931405u, net, mask));
}

TEST(EthernetFrame, ArpAnswerCarriesTheDerivedMac) {
  // 14 bytes of Ethernet header and 28 of ARP. The target MAC at offset 32 stays zero, as the
  // requester does not know it yet.
  uint8_t request[42] = {};
  std::memset(request, 0xFF, 6);
  const uint8_t requesterMac[6] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(request + 6, requesterMac, 6);
  request[12] = 0x08;
  request[13] = 0x06;
  const uint8_t arp[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(request + 14, arp, sizeof arp);
  std::memcpy(request + 22, requesterMac, 6);
  const uint8_t requesterIp[4] = {10, 147, 20, 5};
  const uint8_t targetIp[4] = {10, 147, 20, 7};
  std::memcpy(request + 28, requesterIp, 4);
  std::memcpy(request + 38, targetIp, 4);

  qm::ArpRequest parsed;
  ASSERT_TRUE(qm::ParseArpRequest(request, sizeof request, parsed));
  EXPECT_EQ(parsed.targetIp, 0x0A931407u);
  EXPECT_EQ(parsed.requesterIp, 0x0A931405u);
  // The refused call gets the same `parsed` the reply is built from, so its fields must still hold
  // the request's values afterwards.
  EXPECT_FALSE(qm::ParseArpRequest(request, 41, parsed));
  uint8_t reply[42];
  const uint8_t adapterMac[6] = {0x7E, 0x01, 0x02, 0x03, 0x04, 0x05};
  qm::BuildArpReply(parsed, adapterMac, reply);
  // The Ethernet source is the adapter's MAC, while the ARP sender is the MAC derived from the
  // requested address.
  const uint8_t expected[42] = {
      0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x06,  // Ethernet
      0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x02,                                      // answer
      0x02, 0x00, 0x00, 0x00, 0x14, 0x07, 10,   147,  20,   7,                             // sender
      0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 10,   147,  20,   5};                            // target
  EXPECT_EQ(std::memcmp(reply, expected, 42), 0);

  // Replies, other hardware or protocol types and other lengths are not requests.
  for (int offset : {14 + 1, 14 + 2, 14 + 4, 14 + 5, 14 + 7}) {
    uint8_t changed[42];
    std::memcpy(changed, request, 42);
    // One flipped bit spoils one field at a time: hardware type 1 becomes 3, protocol 0x0800
    // becomes 0x0A00, the lengths 6 and 4 become 4 and 6, the operation 1 becomes 3.
    changed[offset] ^= 0x02;
    EXPECT_FALSE(qm::ParseArpRequest(changed, 42, parsed)) << offset;
  }
}

TEST(EthernetFrame, HeaderOfFramesWrittenToTheAdapter) {
  const uint8_t adapterMac[6] = {0x7E, 0x01, 0x02, 0x03, 0x04, 0x05};
  const uint32_t net = 0x0A931400u, mask = 0xFFFFFF00u;
  auto unicast = Ipv4(1, 0x0A931409u, 0x0A931405u, 28);
  uint8_t header[14];
  // No length is passed, so the packet must hold a whole IPv4 header. The source MAC is derived
  // from the packet's source, 10.147.20.9.
  qm::BuildTunEthernetHeader(unicast.data(), adapterMac, net, mask, header);
  const uint8_t expected[14] = {0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02, 0x00, 0x00, 0x00, 0x14, 0x09, 0x08, 0x00};
  EXPECT_EQ(std::memcmp(header, expected, 14), 0);
  for (uint32_t d : {0xFFFFFFFFu, 0x0A9314FFu}) {
    auto broadcast = Ipv4(17, 0x0A931409u, d, 28);
    qm::BuildTunEthernetHeader(broadcast.data(), adapterMac, net, mask, header);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(header[i], 0xFF) << d;
  }
}

TEST(EthernetFrame, IcmpTypeNames) {
  EXPECT_STREQ(qm::IcmpTypeName(0), "回显应答");
  EXPECT_STREQ(qm::IcmpTypeName(3), "不可达");
  EXPECT_STREQ(qm::IcmpTypeName(4), "源抑制");
  EXPECT_STREQ(qm::IcmpTypeName(5), "重定向");
  EXPECT_STREQ(qm::IcmpTypeName(8), "回显请求");
  for (uint8_t t : {1, 2, 6, 7}) EXPECT_STREQ(qm::IcmpTypeName(t), "?");
  // Types 9 and 11 give a null pointer rather than "?", so a caller has to check before printing.
  EXPECT_EQ(qm::IcmpTypeName(9), nullptr);
  EXPECT_EQ(qm::IcmpTypeName(11), nullptr);
}
