// The datagram header rules, sealing under the header, the counter nonce, the handshake transcript and the
// direction keys, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/node_address.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/node_identity.h"
#include "engine/crypto/packet_header.h"
#include "engine/crypto/packet_sealing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes 10 hex digits for the 5 address bytes. A parse error is recorded but does not stop the
// calling test.
qm::NodeAddress Addr(const char* text) {
  qm::NodeAddress a;
  EXPECT_TRUE(qm::ParseNodeAddress(text, a));
  return a;
}

Bytes Hex(const std::string& text) { return qm::HexDecode(text); }

// 64 hex digits, which decode to the 32 bytes of an AES-256 key.
const char* kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

}  // namespace

// The expected string fixes the offsets: magic at 0, version at 2, type at 3, network at 4, source
// at 6, destination at 11, counter at 16, length at 20, flags at 22 and payload from 24. Numbers
// are little-endian, so network 0x0102 appears as 0201, while addresses keep their written byte
// order.
TEST(PacketHeader, BuildWritesEveryFieldLittleEndian) {
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  Bytes out;
  qm::BuildPacket(out, qm::PacketType::Envelope, 0x0102, Addr("0102030405"), Addr("0a0b0c0d0e"), 0x11223344,
                  payload.data(), payload.size(), qm::kPacketFlagEnvelope);
  EXPECT_EQ(qm::HexEncode(out), "514d0104020101020304050a0b0c0d0e443322110300" "0200" "aabbcc");

  // The same vector is used again, and its size of 24 afterwards shows that the builder replaces
  // old content instead of appending to it. A null payload is allowed when its length is 0.
  qm::BuildPacket(out, qm::PacketType::ObservedEndpoint, 7, Addr("0000000001"), Addr("ffffffffff"), 0, nullptr, 0,
                  qm::kPacketFlagEndpointQuery);
  ASSERT_EQ(out.size(), 24u);
  qm::ParsedPacket p;
  ASSERT_TRUE(qm::ParsePacket(out.data(), out.size(), p));
  EXPECT_EQ(p.header.type, qm::PacketType::ObservedEndpoint);
  EXPECT_EQ(p.header.network, 7);
  EXPECT_EQ(p.header.source, Addr("0000000001"));
  EXPECT_EQ(p.header.destination, Addr("ffffffffff"));
  EXPECT_EQ(p.header.flags, qm::kPacketFlagEndpointQuery);
  EXPECT_EQ(p.payloadLength, 0u);
  // The parsed packet also exposes the raw 24 header bytes, which sealing uses as additional
  // authenticated data.
  EXPECT_EQ(std::memcmp(p.headerBytes, out.data(), 24), 0);

  // The length field keeps only the low 16 bits of an oversized payload length.
  Bytes big(65536 + 5, 1);
  qm::BuildPacket(out, qm::PacketType::Data, 0, {}, {}, 0, big.data(), big.size(), 0);
  // The payload itself is still copied in full; only the length field wraps, 65541 becoming 5. A
  // parser would therefore see just 5 payload bytes, so callers have to keep to the limit
  // themselves.
  EXPECT_EQ(out.size(), big.size() + 24);
  EXPECT_EQ(out[20], 5);
  EXPECT_EQ(out[21], 0);
}

TEST(PacketHeader, ParseRules) {
  Bytes valid;
  const Bytes payload = {1, 2, 3};
  // Base datagram of 24 + 3 = 27 bytes. The variants below are copies of it with one aspect
  // changed, so each result can be traced to that change.
  qm::BuildPacket(valid, qm::PacketType::Punch, 3, Addr("0102030405"), Addr("0607080900"), 0, payload.data(), 3, 0);
  ASSERT_EQ(valid.size(), 27u);

  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
    size_t payloadLength;
  };
  Bytes qn = valid;
  qn[1] = 'N';
  Bytes v2 = valid;
  v2[2] = 2;
  Bytes shortPayload(valid.begin(), valid.begin() + 24);  // length says 10, 9 bytes follow
  // Only the low length byte is set; the high one is already 0 from the valid header.
  shortPayload[20] = 10;
  shortPayload.insert(shortPayload.end(), 9, 0x55);
  Bytes trailing = valid;  // 5 bytes after a declared payload of 3
  trailing.insert(trailing.end(), {9, 9});
  Bytes unknownType = valid;  // type, network and flags are not checked
  unknownType[3] = 0xEE;
  unknownType[22] = 0xFF;
  unknownType[23] = 0xFF;
  const Case cases[] = {
      {"23 bytes", Bytes(valid.begin(), valid.begin() + 23), false, 0},
      {"QN magic", qn, false, 0},
      {"version 2", v2, false, 0},
      {"length 10 with 9 bytes", shortPayload, false, 0},
      {"exact", valid, true, 3},
      {"extra bytes ignored", trailing, true, 3},
      {"unknown type and flags", unknownType, true, 3},
      {"empty", Bytes(), false, 0},
  };
  for (const Case& c : cases) {
    qm::ParsedPacket p;
    // An empty datagram is passed as a null pointer with size 0, so the parser must check the size
    // before it reads a byte.
    bool ok = qm::ParsePacket(c.datagram.empty() ? nullptr : c.datagram.data(), c.datagram.size(), p);
    EXPECT_EQ(ok, c.accepted) << c.name;
    if (ok) {
      EXPECT_EQ(p.payloadLength, c.payloadLength) << c.name;
      // The payload is a pointer into the datagram, not a copy. The datagram must outlive the
      // parsed packet and must not be resized while it is in use.
      EXPECT_EQ(p.payload, c.datagram.data() + 24) << c.name;
      EXPECT_EQ(p.header.length, c.payloadLength) << c.name;
    }
  }
  // A default-constructed packet has to start out zeroed, so that code holding one before a
  // successful parse reads no indeterminate values.
  qm::ParsedPacket zero;
  EXPECT_EQ(zero.payload, nullptr);
  EXPECT_EQ(zero.payloadLength, 0u);
  EXPECT_EQ(static_cast<int>(zero.header.type), 0);
  EXPECT_EQ(zero.header.counter, 0u);
}

// The 12 bytes are 4 zero bytes followed by the counter as 8 little-endian bytes. Both peers must
// build the same nonce from the counter, and GCM breaks down if a nonce repeats under one key.
TEST(PacketSealing, CounterNonceLayout) {
  uint8_t nonce[12];
  qm::MakeCounterNonce(0x01020304, nonce);
  EXPECT_EQ(qm::HexEncode(nonce, 12), "000000000403020100000000");
  // A value that fills all 8 bytes shows that the upper half of the counter is not cut off.
  qm::MakeCounterNonce(0x1122334455667788ull, nonce);
  EXPECT_EQ(qm::HexEncode(nonce, 12), "000000008877665544332211");
}

TEST(PacketSealing, KnownAnswerAndBothKeyFormsAgree) {
  // Expected bytes: the header as additional data, computed with an independent AES-GCM implementation.
  const std::string expected =
      "514d0103020101020304050a0b0c0d0e040302011500010085bbd35e5eaedbeb2143d9537868b7969e5b3d4e34";
  // In the expected bytes the length field 1500 is 21: 5 bytes of "hello" plus the 16-byte GCM
  // tag. The flags 0100 are the value 1, set by sealing itself, since the caller passes no flags.
  Bytes key = Hex(kKey15);
  const uint8_t* hello = reinterpret_cast<const uint8_t*>("hello");
  Bytes stateless, prepared;
  ASSERT_TRUE(qm::SealPacket(stateless, qm::PacketType::Data, 0x0102, Addr("0102030405"), Addr("0a0b0c0d0e"),
                             0x01020304, key.data(), hello, 5));
  EXPECT_EQ(qm::HexEncode(stateless), expected);
  // The prepared key object holds the same key as the raw bytes. With equal key, counter and
  // header, GCM gives equal output, so the two forms can be compared directly.
  qm::AesGcmKey k(key.data());
  ASSERT_TRUE(qm::SealPacket(prepared, qm::PacketType::Data, 0x0102, Addr("0102030405"), Addr("0a0b0c0d0e"),
                             0x01020304, k, hello, 5));
  EXPECT_EQ(prepared, stateless);

  qm::ParsedPacket p;
  ASSERT_TRUE(qm::ParsePacket(stateless.data(), stateless.size(), p));
  Bytes plain;
  ASSERT_TRUE(qm::OpenPacket(key.data(), p, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");
  // Emptied so that the second check cannot pass on the text left by the first open.
  plain.clear();
  ASSERT_TRUE(qm::OpenPacket(k, p, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");
}

TEST(PacketSealing, SealingIntoABufferMatchesAndRefusesWhatDoesNotFit) {
  Bytes key = Hex(kKey15);
  qm::AesGcmKey k(key.data());
  Bytes payload(1400);
  // A varying pattern, so that a shifted or partly copied payload would not go unnoticed as it
  // could with one repeated value.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  Bytes expected;
  ASSERT_TRUE(qm::SealPacket(expected, qm::PacketType::Data, 7, Addr("0102030405"), Addr("0a0b0c0d0e"), 99, k,
                             payload.data(), payload.size()));
  // The sealed datagram takes 24 + 1400 + 16 = 1440 bytes. The remaining 60 keep the filler 0xEE,
  // which reveals a write past the end.
  Bytes out(1500, 0xEE);
  const size_t n = qm::SealPacketTo(out.data(), out.size(), qm::PacketType::Data, 7, Addr("0102030405"),
                                    Addr("0a0b0c0d0e"), 99, k, payload.data(), payload.size());
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), expected);
  EXPECT_EQ(out[n], 0xEE) << "nothing written past the datagram";
  // One byte short, an unset key, a plaintext inside the output: nothing sealed.
  EXPECT_EQ(qm::SealPacketTo(out.data(), expected.size() - 1, qm::PacketType::Data, 7, Addr("0102030405"),
                             Addr("0a0b0c0d0e"), 99, k, payload.data(), payload.size()),
            0u);
  EXPECT_EQ(qm::SealPacketTo(out.data(), out.size(), qm::PacketType::Data, 7, Addr("0102030405"),
                             Addr("0a0b0c0d0e"), 99, qm::AesGcmKey(), payload.data(), payload.size()),
            0u);
  // The capacity is large enough here, so the overlap is what gets refused: the output would cover
  // bytes 0 to 139 and the plaintext lies at 30 to 129, where writing the header and ciphertext
  // could overwrite input not yet read.
  EXPECT_EQ(qm::SealPacketTo(out.data(), out.size(), qm::PacketType::Data, 7, Addr("0102030405"),
                             Addr("0a0b0c0d0e"), 99, k, out.data() + 30, 100),
            0u);
}

// With no plaintext the datagram is the 24-byte header and the 16-byte tag, so the length field is
// 16. The tag still authenticates the header, which lets a message without content be verified.
TEST(PacketSealing, EmptySealIsFortyBytes) {
  Bytes key(32, 3);
  qm::AesGcmKey k(key.data());
  for (bool usePrepared : {false, true}) {
    Bytes out;
    bool ok = usePrepared ? qm::SealPacket(out, qm::PacketType::IdleClose, 1, {}, {}, 9, k, nullptr, 0)
                          : qm::SealPacket(out, qm::PacketType::IdleClose, 1, {}, {}, 9, key.data(), nullptr, 0);
    ASSERT_TRUE(ok);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out[20], 16);
    EXPECT_EQ(out[21], 0);
    EXPECT_EQ(out[22], 1);
    EXPECT_EQ(out[23], 0);
    qm::ParsedPacket p;
    ASSERT_TRUE(qm::ParsePacket(out.data(), out.size(), p));
    // Filled beforehand to show that a successful open of an empty payload clears the output and
    // does not leave old bytes behind.
    Bytes plain(5, 1);
    EXPECT_TRUE(qm::OpenPacket(k, p, plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST(PacketSealing, EveryChangedHeaderOrPayloadByteFailsToOpen) {
  Bytes key = Hex(kKey15);
  qm::AesGcmKey k(key.data());
  Bytes plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  Bytes sealed;
  ASSERT_TRUE(qm::SealPacket(sealed, qm::PacketType::Data, 5, Addr("0000000005"), Addr("0000000006"), 77, k,
                             plain.data(), plain.size()));
  // The length field is 80, that is 64 bytes of ciphertext and a 16-byte tag. The loop below
  // therefore covers the header, the ciphertext and the tag.
  ASSERT_EQ(sealed.size(), 24u + 64 + 16);
  ASSERT_EQ(sealed[22], 1);

  for (size_t i = 0; i < sealed.size(); ++i) {
    // Changing the length with this flip gives 81 through byte 20 or 336 through byte 21, both
    // more than the 80 bytes present, so the parser would reject the datagram before OpenPacket is
    // reached.
    if (i <= 2 || i == 20 || i == 21) continue;  // magic, version and length are caught by the parser
    Bytes t = sealed;
    // Flipping the lowest bit of byte 22 would clear the flag that sealing sets. Using 0x02 keeps
    // that flag and changes a different bit, which must also be authenticated.
    t[i] ^= (i == 22) ? 0x02 : 0x01;  // byte 22: flags 1 become 3
    qm::ParsedPacket p;
    ASSERT_TRUE(qm::ParsePacket(t.data(), t.size(), p)) << i;
    Bytes out;
    EXPECT_FALSE(qm::OpenPacket(k, p, out)) << "byte " << i;
    EXPECT_FALSE(qm::OpenPacket(key.data(), p, out)) << "byte " << i;
  }
  // A shorter declared length (the parser accepts it) also fails, as do payloads below 16 bytes.
  Bytes shorter = sealed;
  // One less than the real 80: the tag is then read from the wrong place and the authenticated
  // header differs as well.
  shorter[20] = 79;
  qm::ParsedPacket p;
  ASSERT_TRUE(qm::ParsePacket(shorter.data(), shorter.size(), p));
  Bytes out;
  EXPECT_FALSE(qm::OpenPacket(k, p, out));
  // 15 bytes cannot hold the 16-byte tag, so OpenPacket must check the length before subtracting
  // the tag size.
  shorter[20] = 15;
  ASSERT_TRUE(qm::ParsePacket(shorter.data(), shorter.size(), p));
  EXPECT_FALSE(qm::OpenPacket(k, p, out));
  EXPECT_FALSE(qm::OpenPacket(key.data(), p, out));
  // The wrong key fails.
  ASSERT_TRUE(qm::ParsePacket(sealed.data(), sealed.size(), p));
  Bytes otherKey(32, 0);
  EXPECT_FALSE(qm::OpenPacket(qm::AesGcmKey(otherKey.data()), p, out));
  // The untouched datagram still opens, so the failures above come from the changes and not from a
  // bad setup.
  ASSERT_TRUE(qm::OpenPacket(k, p, out));
  EXPECT_EQ(out, plain);
}

TEST(PacketSealing, RefusedSealsLeaveOrClearTheOutput) {
  Bytes key(32, 1);
  qm::AesGcmKey k(key.data());
  // The length field has 16 bits and includes the tag, so the largest plaintext is 65535 - 16 =
  // 65519 bytes. One more would need a length of 65536, which would wrap to 0.
  Bytes tooBig(qm::kMaxSealedPlaintext + 1);
  Bytes out = {7, 7, 7};
  EXPECT_FALSE(qm::SealPacket(out, qm::PacketType::Data, 0, {}, {}, 1, key.data(), tooBig.data(), tooBig.size()));
  EXPECT_EQ(out, (Bytes{7, 7, 7}));  // the stateless form leaves it unchanged
  EXPECT_FALSE(qm::SealPacket(out, qm::PacketType::Data, 0, {}, {}, 1, k, tooBig.data(), tooBig.size()));
  EXPECT_FALSE(qm::SealPacket(out, qm::PacketType::Data, 0, {}, {}, 1, qm::AesGcmKey(), tooBig.data(), 10));
  EXPECT_FALSE(qm::SealPacket(out, qm::PacketType::Data, 0, {}, {}, 1, k, out.data() + 1, 2));  // aliasing
  Bytes maxPlain(qm::kMaxSealedPlaintext, 2);
  // The largest plaintext must still be accepted, and it fills the length field to 0xFFFF.
  ASSERT_TRUE(qm::SealPacket(out, qm::PacketType::Data, 0, {}, {}, 1, k, maxPlain.data(), maxPlain.size()));
  EXPECT_EQ(out.size(), 24u + 65535);
  EXPECT_EQ(out[20], 0xFF);
  EXPECT_EQ(out[21], 0xFF);
}

TEST(PacketSealing, HandshakeTranscriptLayout) {
  qm::NodeIdentity id;
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(id.privateKey, id.publicKey));
  ASSERT_TRUE(qm::AddressFromPublicKey(id.publicKey, id.address));
  uint8_t session[16];
  // Gives the distinct bytes F0 to FF, so a wrong offset or a reversed copy of the session value
  // is detected.
  for (int i = 0; i < 16; ++i) session[i] = static_cast<uint8_t>(0xF0 + i);
  Bytes t;
  qm::BuildHandshakeTranscript(id.publicKey, 0x0A0B, 0x0102030405060708ull, session, id.address, t);
  // Fatal because the checks below index up to byte 107: 4 bytes of label, 72 of public key, 2 and
  // 8 for the two numbers, 16 for the session and 5 for the address.
  ASSERT_EQ(t.size(), qm::kHandshakeTranscriptSize);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "QMHS");
  EXPECT_EQ(Bytes(t.begin() + 4, t.begin() + 76), id.publicKey);
  EXPECT_EQ(qm::HexEncode(t.data() + 76, 2), "0b0a");
  EXPECT_EQ(qm::HexEncode(t.data() + 78, 8), "0807060504030201");
  EXPECT_EQ(Bytes(t.begin() + 86, t.begin() + 102), Bytes(session, session + 16));
  EXPECT_EQ(std::memcmp(t.data() + 102, id.address.bytes, 5), 0);

  // A signature over it verifies only for the same fields.
  Bytes sig;
  ASSERT_TRUE(qm::EcdsaSign(id.privateKey, t.data(), t.size(), sig));
  EXPECT_TRUE(qm::EcdsaVerify(id.publicKey, t.data(), t.size(), sig));
  Bytes other;
  // Differs from the signed transcript in a single field, 0x0A0C instead of 0x0A0B. That is enough
  // to make the signature invalid.
  qm::BuildHandshakeTranscript(id.publicKey, 0x0A0C, 0x0102030405060708ull, session, id.address, other);
  EXPECT_FALSE(qm::EcdsaVerify(id.publicKey, other.data(), other.size(), sig));
}

TEST(PacketSealing, DirectionKeysFollowAddressOrder) {
  // Two real identities agree on a secret; the one with the lower address sends with the "qm-i2r" key.
  qm::NodeIdentity a, b;
  for (qm::NodeIdentity* id : {&a, &b}) {
    ASSERT_TRUE(qm::GenerateEcdsaKeyPair(id->privateKey, id->publicKey));
  }
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret, since no later step would reconcile a difference.
  uint8_t secretA[32], secretB[32];
  ASSERT_TRUE(qm::EcdhAgree(a.privateKey, b.publicKey, secretA));
  ASSERT_TRUE(qm::EcdhAgree(b.privateKey, a.publicKey, secretB));
  ASSERT_EQ(std::memcmp(secretA, secretB, 32), 0);

  // Addresses that differ only in the last byte, 05 and 06.
  const qm::NodeAddress first = Addr("a1b2c3d405"), second = Addr("a1b2c3d406");
  const bool firstLower = qm::NodeAddressLess(first, second);
  ASSERT_TRUE(firstLower);
  uint8_t aSend[32], aRecv[32], bSend[32], bRecv[32], i2r[32], r2i[32];
  ASSERT_TRUE(qm::DeriveSessionKeys(secretA, firstLower, aSend, aRecv));
  // Each side passes whether its own address is the lower one, so the two calls get opposite
  // values. If both passed the same value, both would send with the same key and neither could
  // open the other's datagrams.
  ASSERT_TRUE(qm::DeriveSessionKeys(secretB, qm::NodeAddressLess(second, first), bSend, bRecv));
  // The expected keys are computed directly as HMAC-SHA256 over the label with the shared secret
  // as key, which ties the derivation to these exact label strings.
  ASSERT_TRUE(qm::HmacSha256(secretA, "qm-i2r", i2r));
  ASSERT_TRUE(qm::HmacSha256(secretA, "qm-r2i", r2i));
  EXPECT_EQ(std::memcmp(aSend, i2r, 32), 0);
  EXPECT_EQ(std::memcmp(aRecv, r2i, 32), 0);
  EXPECT_EQ(std::memcmp(bSend, r2i, 32), 0);
  EXPECT_EQ(std::memcmp(bSend, aRecv, 32), 0);
  EXPECT_EQ(std::memcmp(bRecv, aSend, 32), 0);

  // A datagram sealed with the first node's sending key opens with the second node's receiving key only.
  qm::AesGcmKey send(aSend), recv(bRecv), wrong(bSend);
  const uint8_t frame[4] = {0x45, 0, 0, 20};
  Bytes dgram;
  ASSERT_TRUE(qm::SealPacket(dgram, qm::PacketType::Data, 1, first, second, 1, send, frame, 4));
  qm::ParsedPacket p;
  ASSERT_TRUE(qm::ParsePacket(dgram.data(), dgram.size(), p));
  Bytes plain;
  EXPECT_FALSE(qm::OpenPacket(wrong, p, plain));
  ASSERT_TRUE(qm::OpenPacket(recv, p, plain));
  EXPECT_EQ(plain, Bytes(frame, frame + 4));
}

// These numbers travel in byte 3 of the header, so changing one breaks communication with nodes
// that use the old value.
TEST(PacketType, ValuesAndSealedSet) {
  EXPECT_EQ(static_cast<int>(qm::PacketType::HandshakeInit), 1);
  EXPECT_EQ(static_cast<int>(qm::PacketType::Envelope), 4);
  EXPECT_EQ(static_cast<int>(qm::PacketType::ObservedEndpoint), 13);
  EXPECT_EQ(static_cast<int>(qm::PacketType::Punch), 14);
  // Goes through all 256 values of the type byte, because the parser lets unknown types pass and
  // the predicate must answer false for them.
  for (int v = 0; v < 256; ++v) {
    bool sealed = v == 3 || v == 6 || v == 7 || v == 8;
    EXPECT_EQ(qm::IsSealedPacketType(static_cast<qm::PacketType>(v)), sealed) << v;
  }
}
