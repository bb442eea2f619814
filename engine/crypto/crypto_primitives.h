// The engine's cryptography: SHA-256, HMAC-SHA-256, ECDSA and ECDH on P-256 with keys in the CNG key-blob
// layout, AES-256-GCM (stateless calls and a prepared per-key context for the datagram hot path), system random.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm {

// Key blobs: magic (u32 LE), key length (u32 LE, 32), X (32 bytes BE), Y (32 bytes BE) [, d (32 bytes BE)].
constexpr uint32_t kEcdsaP256PublicMagic = 0x31534345;   // "ECS1"
constexpr uint32_t kEcdsaP256PrivateMagic = 0x32534345;  // "ECS2"
constexpr uint32_t kEcdhP256PublicMagic = 0x314B4345;    // "ECK1"
constexpr uint32_t kEcdhP256PrivateMagic = 0x324B4345;   // "ECK2"
constexpr size_t kEccKeyLength = 32;                     // bytes per coordinate and scalar
constexpr size_t kEccBlobHeaderSize = 8;
constexpr size_t kPublicKeyBlobSize = 72;    // header + X + Y
constexpr size_t kPrivateKeyBlobSize = 104;  // header + X + Y + d

constexpr size_t kSymmetricKeySize = 32;  // AES-256 and HMAC keys
constexpr size_t kDigestSize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
constexpr size_t kSignatureSize = 64;  // r then s, 32 bytes each, big-endian
constexpr size_t kHmacLabelSize = 6;   // the direction labels "qm-i2r" / "qm-r2i"

// Status values carried by the ECDH failure log lines (the platform's status codes for the same outcomes).
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;  // malformed, empty or off-curve key blob
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;      // the library failed to compute

// SHA-256 of `length` bytes (none fed when length is 0) into 32 bytes.
bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]);
// HMAC-SHA-256 keyed with 32 bytes over exactly the first 6 bytes of `label` (no terminator).
bool HmacSha256(const uint8_t key[32], const char* label, uint8_t out[32]);

// A fresh P-256 key pair as a 104-byte "ECS2" private blob and a 72-byte "ECS1" public blob.
bool GenerateEcdsaKeyPair(std::vector<uint8_t>& privateBlob, std::vector<uint8_t>& publicBlob);
// Signs the SHA-256 of the message; the signature is the raw 64-byte r||s. A size of 0 means failure as well.
bool EcdsaSign(const std::vector<uint8_t>& privateBlob, const uint8_t* message, size_t length,
               std::vector<uint8_t>& signature);
// True exactly when `signature` (64 bytes r||s) is valid for the SHA-256 of the message under the public blob.
bool EcdsaVerify(const std::vector<uint8_t>& publicBlob, const uint8_t* message, size_t length,
                 const uint8_t* signature, size_t signatureLength);
inline bool EcdsaVerify(const std::vector<uint8_t>& publicBlob, const uint8_t* message, size_t length,
                        const std::vector<uint8_t>& signature) {
  return EcdsaVerify(publicBlob, message, length, signature.data(), signature.size());
}
// secret = SHA-256(SHA-256(shared x-coordinate)); symmetric between the two sides. Logs its failures (warning).
bool EcdhAgree(const std::vector<uint8_t>& ownPrivateBlob, const std::vector<uint8_t>& peerPublicBlob,
               uint8_t secret[32]);

// Output = ciphertext (plaintext length) followed by the 16-byte tag.
bool AesGcmSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
                const uint8_t* plaintext, size_t plaintextLength, std::vector<uint8_t>& out);
// `sealed` = ciphertext followed by the 16-byte tag; the additional data is exactly 24 bytes (a datagram header).
bool AesGcmOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t aad[24], const uint8_t* sealed,
                size_t sealedLength, std::vector<uint8_t>& out);

// 16 bytes from the system random generator; false for a null buffer.
bool FillRandom16(uint8_t* buffer);
// Copy of the blob with its first four bytes replaced by `magic` (little-endian) when it is at least 8 bytes long.
std::vector<uint8_t> RetagKeyBlob(const std::vector<uint8_t>& blob, uint32_t magic);

// One AES-256-GCM key with its cipher contexts prepared once, so sealing and opening a datagram only sets the
// nonce: the key schedule is not rebuilt and nothing is allocated per call. A session keeps one per direction.
// Seal and Open may be called from several threads at once: a call that finds the prepared context in use takes
// a one-off context for that call instead of waiting. Copying prepares fresh contexts for the same key; Set and
// Clear must not race with other calls on the same object.
class AesGcmKey {
 public:
  AesGcmKey();
  explicit AesGcmKey(const uint8_t key[32]);
  AesGcmKey(const AesGcmKey& other);
  AesGcmKey& operator=(const AesGcmKey& other);
  AesGcmKey(AesGcmKey&& other) noexcept;
  AesGcmKey& operator=(AesGcmKey&& other) noexcept;
  ~AesGcmKey();

  // Prepares the contexts for the 32 key bytes; false (and unset) when the library fails.
  bool Set(const uint8_t key[32]);
  // Forgets the key (its bytes are wiped).
  void Clear();
  bool IsSet() const { return state_ != nullptr; }
  // The 32 key bytes, or null when unset.
  const uint8_t* Bytes() const;
  // A second handle on the key as prepared now, sharing its contexts (nothing is prepared or copied): it stays
  // usable after this key is set again, cleared or destroyed, so a datagram can be sealed or opened outside the
  // lock that guards the key's owner.
  AesGcmKey Share() const;
  // Whether both handles are on the same prepared key (the same Set, not merely equal bytes).
  bool SameAs(const AesGcmKey& other) const { return state_ && state_ == other.state_; }

  // Writes plaintextLength + 16 bytes (ciphertext, tag) to `out`; `out` may equal `plaintext`.
  bool Seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* plaintext,
            size_t plaintextLength, uint8_t* out) const;
  // Opens ciphertext||tag of `sealedLength` (>= 16) bytes, writing sealedLength - 16 bytes to `out`.
  // False on a short input or a tag that does not verify; `out` is then meaningless.
  bool Open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* sealed,
            size_t sealedLength, uint8_t* out) const;

  // The prepared contexts behind a key (opaque outside the implementation).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
