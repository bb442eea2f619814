// Known answers and properties of the cryptographic primitives: digests, HMAC, AES-256-GCM, ECDSA and ECDH on
// P-256 in the CNG key-blob layout, random bytes.
#include "engine/crypto/crypto_primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/base/node_address.h"
#include "tests/support/common/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks that the whole text was decoded. A typing error in a test vector then shows up here with
// its text, and not later as a puzzling mismatch in the primitive under test.
Bytes Hex(const std::string& text) {
  Bytes out = qm::HexDecode(text);
  EXPECT_EQ(out.size() * 2, text.size()) << text;
  return out;
}

std::string ToHex(const uint8_t* data, size_t n) { return qm::HexEncode(data, n); }
std::string ToHex(const Bytes& b) { return qm::HexEncode(b); }

// Builds a key blob by hand: the magic and the length 32, both four bytes low byte first, then X,
// Y and, if given, d. That makes 8 + 64 = 72 bytes for a public key and 104 for a private one. An
// empty d adds nothing.
Bytes Blob(uint32_t magic, const std::string& x, const std::string& y, const std::string& d = std::string()) {
  Bytes blob = {static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8), static_cast<uint8_t>(magic >> 16),
                static_cast<uint8_t>(magic >> 24), 32, 0, 0, 0};
  for (const std::string& part : {x, y, d}) {
    Bytes b = Hex(part);
    blob.insert(blob.end(), b.begin(), b.end());
  }
  return blob;
}

using LogCapture = qmtest::LevelLogCapture;

// RFC 6979 A.2.5: the P-256 key pair and its SHA-256 signatures of "sample" and "test".
const char* kRfcX = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char* kRfcY = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const char* kRfcD = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* kRfcSampleSig =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
const char* kRfcTestSig =
    "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
    "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";
// The order n of the curve's group. The scalars r, s and d must lie between 1 and n - 1, so n
// itself is the smallest value that is too large.
const char* kP256Order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

}  // namespace

// The 56-byte message tests the padding: with the marker byte and the eight length bytes it needs
// 65 bytes, one more than a block holds, so a second block is processed although the text fits in
// the first.
TEST(Sha256, NistKnownAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstn"
       "opqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [message, digest] : cases) {
    uint8_t out[32];
    ASSERT_TRUE(qm::Sha256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out));
    EXPECT_EQ(ToHex(out, 32), digest) << message;
  }
  uint8_t out[32];
  EXPECT_TRUE(qm::Sha256(nullptr, 0, out));  // the empty message needs no buffer
  EXPECT_EQ(ToHex(out, 32), cases[0].second);
  // A null pointer is accepted only together with length 0; with any other length it is refused
  // and not read.
  EXPECT_FALSE(qm::Sha256(nullptr, 1, out));
}

// Neither length is passed to the function: the key must have 32 bytes and the label at least six.
// The third case shows that the rest of a longer label has no influence on the result.
TEST(HmacSha256, KeyedDigestOfSixLabelBytes) {
  // Expected values from an independent HMAC implementation (Python's hmac module).
  struct Case {
    std::string key;
    const char* label;
    std::string mac;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "qm-i2r",
       "833c58679f5376d7b0fb9ba2c96b72015ea33511bad59c0543a6e4ae31e27db4"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "qm-r2i",
       "c08812e3798465999e20e189bdf8480747e65204f0776062eee9489445b8698a"},
      // Only six bytes of a longer text are fed.
      {std::string(64, 'a'), "qm-i2r-and-more", "06c8e6f74f7ac565a483d176e1bce4b00bfef4f15a07221e7a6e1158a8cd76d8"},
  };
  for (const Case& c : cases) {
    Bytes key = Hex(c.key);
    uint8_t out[32];
    ASSERT_TRUE(qm::HmacSha256(key.data(), c.label, out));
    EXPECT_EQ(ToHex(out, 32), c.mac) << c.label;
  }
  uint8_t key[32] = {};
  uint8_t out[32];
  EXPECT_FALSE(qm::HmacSha256(key, "short", out));  // would be read past its end
  EXPECT_FALSE(qm::HmacSha256(key, nullptr, out));
}

TEST(AesGcm, NistKnownAnswersSeal) {
  // The AES-256 cases (13 to 16) of the published GCM test vectors.
  struct Case {
    std::string key, nonce, aad, plaintext, sealed;
  };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255";
  // Both longer cases share this ciphertext. GCM encrypts in counter mode, so the same key and
  // nonce give the same leading bytes: 120 hex digits are the first 60 bytes, and a length that is
  // no multiple of 16 is covered as well. Only the tag differs, since it also depends on the
  // length and the additional data.
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662898015ad";
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", "", p15, c15 + "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", p15.substr(0, 120),
       c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    Bytes key = Hex(c.key), nonce = Hex(c.nonce), aad = Hex(c.aad), plain = Hex(c.plaintext);
    Bytes out;
    // The sealed output is the ciphertext followed directly by the 16-byte tag, which is why the
    // expected values are joined in that order.
    ASSERT_TRUE(qm::AesGcmSeal(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out));
    EXPECT_EQ(ToHex(out), c.sealed);

    // The prepared key gives the same bytes and opens them again, twice in a row on the same contexts.
    qm::AesGcmKey prepared(key.data());
    // The second round shows that sealing and opening leave nothing behind in the prepared
    // contexts that would alter the next call.
    for (int round = 0; round < 2; ++round) {
      // The prepared key writes into memory of the caller, who must provide 16 bytes more than the
      // plaintext for the tag.
      Bytes again(plain.size() + 16);
      ASSERT_TRUE(prepared.Seal(nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), again.data()));
      EXPECT_EQ(ToHex(again), c.sealed);
      Bytes opened(plain.size());
      ASSERT_TRUE(prepared.Open(nonce.data(), aad.data(), aad.size(), again.data(), again.size(), opened.data()));
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(AesGcm, OpenRejectsEveryTamperedPart) {
  Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  uint8_t nonce[12] = {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  uint8_t aad[24];
  for (int i = 0; i < 24; ++i) aad[i] = static_cast<uint8_t>(i * 7);
  Bytes plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  Bytes sealed;
  ASSERT_TRUE(qm::AesGcmSeal(key.data(), nonce, aad, 24, plain.data(), plain.size(), sealed));
  // 100 bytes of ciphertext and 16 of tag. Offsets 100 to 115 are the tag, so the changes below at
  // 5 and 110 hit the ciphertext and the tag.
  ASSERT_EQ(sealed.size(), 116u);

  Bytes out;
  // Unlike sealing, this function takes no length for the additional data; it is given the same 24
  // bytes that were sealed.
  ASSERT_TRUE(qm::AesGcmOpen(key.data(), nonce, aad, sealed.data(), sealed.size(), out));
  EXPECT_EQ(out, plain);

  enum Part { Cipher, Tag, Aad, Nonce, Key };
  for (Part part : {Cipher, Tag, Aad, Nonce, Key}) {
    // Fresh copies in each round make sure that exactly one bit of one input is wrong, so a
    // refusal can be put down to that part.
    Bytes s = sealed, k = key;
    uint8_t a[24], n[12];
    std::memcpy(a, aad, 24);
    std::memcpy(n, nonce, 12);
    if (part == Cipher) s[5] ^= 1;
    if (part == Tag) s[110] ^= 0x80;
    if (part == Aad) a[22] ^= 2;
    if (part == Nonce) n[4] ^= 1;
    if (part == Key) k[31] ^= 1;
    EXPECT_FALSE(qm::AesGcmOpen(k.data(), n, a, s.data(), s.size(), out)) << part;
    // The prepared key is a second way to open the same data, so it has to refuse each of these
    // changes too.
    qm::AesGcmKey prepared(k.data());
    Bytes o(s.size() - 16);
    EXPECT_FALSE(prepared.Open(n, a, 24, s.data(), s.size(), o.data())) << part;
  }
  // Fewer than 16 bytes cannot hold a tag; exactly 16 is an empty ciphertext that must still verify.
  EXPECT_FALSE(qm::AesGcmOpen(key.data(), nonce, aad, sealed.data(), 15, out));
  EXPECT_FALSE(qm::AesGcmOpen(key.data(), nonce, aad, sealed.data(), 16, out));
  Bytes emptySealed;
  // A null plaintext is allowed with length 0. The result is just a tag, which still authenticates
  // the additional data.
  ASSERT_TRUE(qm::AesGcmSeal(key.data(), nonce, aad, 24, nullptr, 0, emptySealed));
  ASSERT_EQ(emptySealed.size(), 16u);
  EXPECT_TRUE(qm::AesGcmOpen(key.data(), nonce, aad, emptySealed.data(), 16, out));
  EXPECT_TRUE(out.empty());
}

TEST(AesGcmKey, CopyMoveClearAndInPlaceUse) {
  Bytes key(32, 0x42);
  uint8_t nonce[12] = {1};
  uint8_t aad[24] = {2};
  qm::AesGcmKey a;
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(a.Bytes(), nullptr);
  uint8_t buf[64] = {};
  // A key that was never set must refuse to seal, so that data does not leave unencrypted by
  // mistake.
  EXPECT_FALSE(a.Seal(nonce, aad, 24, buf, 16, buf));

  ASSERT_TRUE(a.Set(key.data()));
  ASSERT_EQ(Bytes(a.Bytes(), a.Bytes() + 32), key);
  // The copy is taken before the move, so two independent keys with the same bytes remain, and
  // what one seals the other can open.
  qm::AesGcmKey copy = a;
  qm::AesGcmKey moved = std::move(a);
  EXPECT_FALSE(a.IsSet());  // NOLINT(bugprone-use-after-move): a moved-from key is unset

  // Sealing in place with the copy, opening in place with the moved key.
  uint8_t plain[48];
  for (int i = 0; i < 48; ++i) plain[i] = static_cast<uint8_t>(200 - i);
  std::memcpy(buf, plain, 48);
  // Input and output are the same buffer. It has 64 bytes because 48 bytes of plaintext grow by
  // the tag.
  ASSERT_TRUE(copy.Seal(nonce, aad, 24, buf, 48, buf));
  EXPECT_NE(std::memcmp(buf, plain, 48), 0);
  ASSERT_TRUE(moved.Open(nonce, aad, 24, buf, 64, buf));
  EXPECT_EQ(std::memcmp(buf, plain, 48), 0);

  copy.Clear();
  EXPECT_FALSE(copy.IsSet());
  EXPECT_FALSE(copy.Open(nonce, aad, 24, buf, 64, buf));
}

// Share gives a second handle on the same prepared key. A holder can thus finish work under the
// old key while the owner changes to a new one, and neither has to wait for the other.
TEST(AesGcmKey, SharedHandleOutlivesRekeyAndClear) {
  Bytes first(32, 0x11), second(32, 0x22);
  uint8_t nonce[12] = {3};
  uint8_t aad[24] = {4};
  uint8_t plain[40], sealed[56], back[40];
  for (int i = 0; i < 40; ++i) plain[i] = static_cast<uint8_t>(i);
  qm::AesGcmKey owner(first.data());
  qm::AesGcmKey handle = owner.Share();
  // SameAs compares identity, not key bytes, as the next check shows with a separately prepared
  // key of equal content.
  EXPECT_TRUE(handle.SameAs(owner));
  EXPECT_FALSE(qm::AesGcmKey(first.data()).SameAs(owner)) << "equal bytes are not the same prepared key";
  ASSERT_TRUE(owner.Seal(nonce, aad, 24, plain, 40, sealed));
  // The owner moves on to another key and then forgets it: the handle still works under the first one.
  ASSERT_TRUE(owner.Set(second.data()));
  // Setting a new key gives the owner a different prepared key. If it rewrote the shared one in
  // place, the handle could no longer open what was sealed before.
  EXPECT_FALSE(handle.SameAs(owner));
  owner.Clear();
  ASSERT_TRUE(handle.Open(nonce, aad, 24, sealed, 56, back));
  EXPECT_EQ(std::memcmp(back, plain, 40), 0);
  ASSERT_EQ(Bytes(handle.Bytes(), handle.Bytes() + 32), first);
  // Clearing the handle leaves a key that shares nothing.
  handle.Clear();
  EXPECT_FALSE(handle.IsSet());
  // Both are unset at this point, and two unset keys do not count as the same. Callers cannot use
  // SameAs to find out that both are empty.
  EXPECT_FALSE(handle.SameAs(owner));
}

// One prepared key is used by four threads at once without a lock in the test. If they disturbed
// each other's cipher state, a tag would fail to verify or the bytes opened would differ.
TEST(AesGcmKey, ConcurrentSealsFromSeveralThreadsStayCorrect) {
  Bytes key(32, 7);
  qm::AesGcmKey shared(key.data());
  auto worker = [&](uint32_t base, bool* ok) {
    *ok = true;
    uint8_t aad[24] = {};
    for (uint32_t i = 0; i < 300; ++i) {
      uint8_t nonce[12] = {};
      // Thread number and counter fill separate parts of the nonce, so all 4 * 300 = 1200 nonces
      // differ. Under one key GCM must not use a nonce twice.
      std::memcpy(nonce + 4, &base, 4);
      std::memcpy(nonce + 8, &i, 4);
      uint8_t plain[200], sealed[216], back[200];
      // memset keeps the low byte of the value: the largest sum, 3 + 299 = 302, fills the buffer
      // with 46.
      std::memset(plain, static_cast<int>(base + i), sizeof(plain));
      *ok = *ok && shared.Seal(nonce, aad, 24, plain, sizeof(plain), sealed);
      *ok = *ok && shared.Open(nonce, aad, 24, sealed, sizeof(sealed), back) &&
            std::memcmp(back, plain, sizeof(plain)) == 0;
    }
  };
  // Each thread writes its own element. A plain array makes that free of data races, whereas the
  // elements of a std::vector<bool> may share a byte.
  bool ok[4];
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, t, &ok[t]);
  // The results may be read only after the joins, which also keep ok and the shared key alive for
  // as long as the threads use them.
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// A signature is r followed by s, 32 bytes each. The good signatures come first, so the refusals
// that follow can be put down to the single change made in each input.
TEST(EcdsaVerify, Rfc6979KnownSignatures) {
  Bytes pub = Blob(qm::kEcdsaP256PublicMagic, kRfcX, kRfcY);
  ASSERT_EQ(pub.size(), 72u);
  const uint8_t* sample = reinterpret_cast<const uint8_t*>("sample");
  const uint8_t* test = reinterpret_cast<const uint8_t*>("test");
  Bytes sampleSig = Hex(kRfcSampleSig), testSig = Hex(kRfcTestSig);
  EXPECT_TRUE(qm::EcdsaVerify(pub, sample, 6, sampleSig));
  EXPECT_TRUE(qm::EcdsaVerify(pub, test, 4, testSig));
  EXPECT_FALSE(qm::EcdsaVerify(pub, test, 4, sampleSig));
  EXPECT_FALSE(qm::EcdsaVerify(pub, sample, 5, sampleSig));

  // Malformed signatures and blobs, each refused.
  Bytes zeroR = sampleSig;
  std::memset(zeroR.data(), 0, 32);
  Bytes zeroS = sampleSig;
  std::memset(zeroS.data() + 32, 0, 32);
  // Puts the group order in place of r and keeps s, to test the upper end of the allowed range.
  Bytes rPlusN = Hex(kP256Order);  // r + n does not fit 32 bytes; n itself is out of range
  rPlusN.insert(rPlusN.end(), sampleSig.begin() + 32, sampleSig.end());
  Bytes swapped(sampleSig.begin() + 32, sampleSig.end());
  swapped.insert(swapped.end(), sampleSig.begin(), sampleSig.begin() + 32);
  Bytes flipped = sampleSig;
  // Byte 40 belongs to s, which starts at offset 32; r stays intact.
  flipped[40] ^= 1;
  Bytes shortSig(sampleSig.begin(), sampleSig.end() - 1);
  Bytes longSig = sampleSig;
  longSig.push_back(0);
  for (const Bytes& sig : {zeroR, zeroS, rPlusN, swapped, flipped, shortSig, longSig, Bytes()}) {
    EXPECT_FALSE(qm::EcdsaVerify(pub, sample, 6, sig)) << ToHex(sig);
  }

  // The point is the same and only the magic differs: a key marked for key agreement must not be
  // accepted for checking signatures.
  Bytes ecdhMagic = qm::RetagKeyBlob(pub, qm::kEcdhP256PublicMagic);
  Bytes badLength = pub;
  // Offset 4 is the low byte of the length field, which then claims 48-byte coordinates while the
  // data still has 32-byte ones.
  badLength[4] = 48;
  Bytes offCurve = pub;
  // The last byte of Y. With X unchanged, the altered Y no longer satisfies the curve equation.
  offCurve[71] ^= 1;
  Bytes truncated(pub.begin(), pub.end() - 1);
  Bytes extended = pub;
  extended.push_back(0);
  // Both coordinates zero is a common way to write the point at infinity; it does not lie on the
  // curve and must be refused.
  Bytes infinity = Blob(qm::kEcdsaP256PublicMagic, std::string(64, '0'), std::string(64, '0'));
  for (const Bytes& blob : {ecdhMagic, badLength, offCurve, truncated, extended, infinity, Bytes()}) {
    EXPECT_FALSE(qm::EcdsaVerify(blob, sample, 6, sampleSig)) << ToHex(blob);
  }
}

TEST(EcdsaSign, RoundTripsAndKeyBlobLayout) {
  Bytes priv, pub;
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(priv, pub));
  ASSERT_EQ(pub.size(), 72u);
  ASSERT_EQ(priv.size(), 104u);
  EXPECT_EQ(std::string(pub.begin(), pub.begin() + 4), "ECS1");
  EXPECT_EQ(std::string(priv.begin(), priv.begin() + 4), "ECS2");
  EXPECT_EQ(Bytes(pub.begin() + 4, pub.begin() + 8), (Bytes{32, 0, 0, 0}));
  EXPECT_EQ(Bytes(priv.begin() + 4, priv.begin() + 8), (Bytes{32, 0, 0, 0}));
  // A private blob carries its public point at the same offsets, 8 to 71, so the public key can be
  // taken from it without any calculation.
  EXPECT_EQ(Bytes(priv.begin() + 8, priv.begin() + 72), Bytes(pub.begin() + 8, pub.end()));

  const std::string message = "QMHS transcript bytes";
  const uint8_t* m = reinterpret_cast<const uint8_t*>(message.data());
  Bytes sig;
  ASSERT_TRUE(qm::EcdsaSign(priv, m, message.size(), sig));
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(qm::EcdsaVerify(pub, m, message.size(), sig));
  EXPECT_FALSE(qm::EcdsaVerify(pub, m, message.size() - 1, sig));

  // The RFC 6979 private scalar in blob form signs what its public blob verifies: X, Y and d are big-endian.
  Bytes rfcPriv = Blob(qm::kEcdsaP256PrivateMagic, kRfcX, kRfcY, kRfcD);
  Bytes rfcPub = Blob(qm::kEcdsaP256PublicMagic, kRfcX, kRfcY);
  ASSERT_TRUE(qm::EcdsaSign(rfcPriv, m, message.size(), sig));
  EXPECT_TRUE(qm::EcdsaVerify(rfcPub, m, message.size(), sig));

  // A private blob whose d belongs to another pair still signs; its signatures fail under the stored public key.
  Bytes mismatched = rfcPriv;
  // Offset 72 is where d begins, after the header and the two coordinates. X and Y stay those of
  // the RFC pair.
  std::memcpy(mismatched.data() + 72, priv.data() + 72, 32);
  ASSERT_TRUE(qm::EcdsaSign(mismatched, m, message.size(), sig));
  EXPECT_FALSE(qm::EcdsaVerify(rfcPub, m, message.size(), sig));
  // The signature verifies under the key that d belongs to. Signing therefore goes by d alone and
  // does not notice that the stored point does not match.
  EXPECT_TRUE(qm::EcdsaVerify(pub, m, message.size(), sig));

  // Unusable private blobs give no signature.
  Bytes zeroD = rfcPriv;
  std::memset(zeroD.data() + 72, 0, 32);
  Bytes orderD = Blob(qm::kEcdsaP256PrivateMagic, kRfcX, kRfcY, kP256Order);
  // In turn: nothing at all, d below its range, d just above it, a blob marked for key agreement,
  // and a public blob that has no d.
  for (const Bytes& blob : {Bytes(), zeroD, orderD, qm::RetagKeyBlob(rfcPriv, qm::kEcdhP256PrivateMagic), rfcPub}) {
    // The output is filled beforehand, so finding it empty proves that a failed call clears it and
    // a stale signature cannot be taken for a new one.
    sig.assign(3, 1);
    EXPECT_FALSE(qm::EcdsaSign(blob, m, message.size(), sig));
    EXPECT_TRUE(sig.empty());
  }

  Bytes priv2, pub2;
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(priv2, pub2));
  EXPECT_NE(pub, pub2);
}

TEST(EcdhAgree, CavsKnownAnswerAndSymmetry) {
  // NIST CAVS ECC CDH P-256, count 0: Z = 46fc6210...; the engine's secret is SHA-256(SHA-256(Z)).
  Bytes own = Blob(qm::kEcdsaP256PrivateMagic, "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
                   "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
                   "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534");
  Bytes peer = Blob(qm::kEcdsaP256PublicMagic, "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
                    "db731c1c5c14c995e06fbf89b769f84e686c01772beab2bdf3653188958402b7");
  uint8_t secret[32];
  ASSERT_TRUE(qm::EcdhAgree(own, peer, secret));
  uint8_t z1[32], z2[32];
  Bytes z = Hex("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
  ASSERT_TRUE(qm::Sha256(z.data(), 32, z1));
  ASSERT_TRUE(qm::Sha256(z1, 32, z2));
  EXPECT_EQ(ToHex(secret, 32), ToHex(z2, 32));
  // The literal makes the check independent of the engine's own SHA-256, with which the value
  // above was computed.
  EXPECT_EQ(ToHex(secret, 32), "b5bafe964e79f5b3f36e3f6477edfee313cfc0d6af3c00ed1827d643cdbee272");

  Bytes aPriv, aPub, bPriv, bPub;
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(aPriv, aPub));
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(bPriv, bPub));
  uint8_t ab[32], ba[32], self[32];
  ASSERT_TRUE(qm::EcdhAgree(aPriv, bPub, ab));
  ASSERT_TRUE(qm::EcdhAgree(bPriv, aPub, ba));
  // Both sides must reach the same secret from their own private and the other's public key;
  // otherwise they could not read each other's traffic.
  EXPECT_EQ(std::memcmp(ab, ba, 32), 0);
  EXPECT_TRUE(qm::EcdhAgree(aPriv, aPub, self));  // the node's self-test
  EXPECT_NE(std::memcmp(ab, self, 32), 0);
}

// The own key is imported first, so a row with a bad private key names that one even though its
// peer key is good. The message carries the byte count, which tells an empty or short blob from
// one of full length with bad content, such as the point off the curve.
TEST(EcdhAgree, FailuresLogTheirWarnings) {
  Bytes priv, pub;
  ASSERT_TRUE(qm::GenerateEcdsaKeyPair(priv, pub));
  Bytes offCurve = pub;
  offCurve[40] ^= 0x10;
  Bytes shortPub(pub.begin(), pub.begin() + 71);
  struct Case {
    Bytes own, peer;
    std::string line;
  };
  const Case cases[] = {
      {Bytes(), pub, "ECDH：导入本机私钥失败（0 字节，0xC000000D）"},
      {pub, pub, "ECDH：导入本机私钥失败（72 字节，0xC000000D）"},
      {priv, Bytes(), "ECDH：导入对端公钥失败（0 字节，0xC000000D）"},
      {priv, offCurve, "ECDH：导入对端公钥失败（72 字节，0xC000000D）"},
      {priv, shortPub, "ECDH：导入对端公钥失败（71 字节，0xC000000D）"},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that it holds the lines of a single call; the count of one then
    // also rules out a second message for the same failure.
    LogCapture log;
    uint8_t secret[32];
    EXPECT_FALSE(qm::EcdhAgree(c.own, c.peer, secret));
    ASSERT_EQ(log.lines.size(), 1u) << c.line;
    EXPECT_EQ(log.lines[0].first, 2u);
    EXPECT_EQ(log.lines[0].second, c.line);
  }
}

// Retagging overwrites the first four bytes and keeps the length field and everything behind it,
// without looking at their content. A blob must have at least the eight header bytes: with seven
// it comes back unchanged, and an empty one stays empty.
TEST(RetagKeyBlob, ReplacesOnlyTheMagic) {
  Bytes blob = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(qm::RetagKeyBlob(blob, qm::kEcdhP256PrivateMagic), (Bytes{'E', 'C', 'K', '2', 5, 6, 7, 8, 9}));
  EXPECT_EQ(qm::RetagKeyBlob(Bytes(blob.begin(), blob.begin() + 8), qm::kEcdhP256PublicMagic),
            (Bytes{'E', 'C', 'K', '1', 5, 6, 7, 8}));
  Bytes seven(blob.begin(), blob.begin() + 7);
  EXPECT_EQ(qm::RetagKeyBlob(seven, qm::kEcdhP256PublicMagic), seven);
  EXPECT_TRUE(qm::RetagKeyBlob(Bytes(), qm::kEcdhP256PublicMagic).empty());
}

TEST(FillRandom16, DrawsFreshBytes) {
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(qm::FillRandom16(a));
  ASSERT_TRUE(qm::FillRandom16(b));
  // Two draws of 128 random bits being equal is so unlikely that a match means the source is not
  // delivering fresh bytes.
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_FALSE(qm::FillRandom16(nullptr));
}
