// The engine's cryptography on OpenSSL 3 EVP. Keys cross this layer only as CNG-layout key blobs, so the blob
// bytes (and the node addresses hashed from them) are the same as on the platform that defined them.
#include "engine/crypto/crypto_primitives.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "engine/base/engine_log.h"

namespace qm {
namespace {

// Scoped holders: every library object is released on every return path.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct EcdsaSigFree { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// Wipes a stack buffer holding secret material when it goes out of scope.
template <size_t N>
struct SecretBytes {
  uint8_t bytes[N] = {};
  ~SecretBytes() { OPENSSL_cleanse(bytes, N); }
};

// The order n of the P-256 group: a private scalar must lie in [1, n-1].
constexpr uint8_t kP256Order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                    0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Fetched once for the life of the process, so no call pays for the provider look-up.
const EVP_MD* Sha256Method() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_CIPHER* AesGcmCipher() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

uint32_t ReadU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32Le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool ScalarInRange(const uint8_t* d) {
  bool zero = true;
  for (size_t i = 0; i < 32; ++i) zero = zero && d[i] == 0;
  return !zero && std::memcmp(d, kP256Order, 32) < 0;
}

// Imports a key blob of the given magic into a P-256 key. The blob must have exactly the layout of its kind, and
// the point (X, Y) must lie on the curve, also in a private blob. Returns 0 or a status for the log lines.
uint32_t ImportEccBlob(const std::vector<uint8_t>& blob, uint32_t magic, bool isPrivate, PkeyPtr& out) {
  const size_t expected = isPrivate ? kPrivateKeyBlobSize : kPublicKeyBlobSize;
  if (blob.size() != expected) return kStatusInvalidParameter;
  if (ReadU32Le(blob.data()) != magic || ReadU32Le(blob.data() + 4) != kEccKeyLength) return kStatusInvalidParameter;

  uint8_t point[65];
  point[0] = 0x04;  // uncompressed point: X then Y
  std::memcpy(point + 1, blob.data() + kEccBlobHeaderSize, 64);

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return kStatusUnsuccessful;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point))) {
    return kStatusUnsuccessful;
  }
  BnPtr d;
  if (isPrivate) {
    const uint8_t* scalar = blob.data() + kEccBlobHeaderSize + 64;
    if (!ScalarInRange(scalar)) return kStatusInvalidParameter;
    d.reset(BN_secure_new());
    if (!d || !BN_bin2bn(scalar, 32, d.get())) return kStatusUnsuccessful;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) return kStatusUnsuccessful;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return kStatusUnsuccessful;

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return kStatusUnsuccessful;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return kStatusInvalidParameter;  // the library refuses points off the curve here
  }
  PkeyPtr key(raw);
  // Explicit check of the point: on the curve, not at infinity, coordinates below the field prime. P-256 has
  // cofactor 1, so this is the whole validation a peer's key needs.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return kStatusInvalidParameter;
  out = std::move(key);
  return 0;
}

bool ExportCoordinate(EVP_PKEY* key, const char* name, uint8_t* out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  BnPtr bn(raw);
  return BN_bn2binpad(bn.get(), out, 32) == 32;
}

bool GcmSealWith(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                 const uint8_t* plaintext, size_t plaintextLength, uint8_t* out) {
  if (aadLength > INT_MAX || plaintextLength > INT_MAX) return false;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  int n = 0;
  if (aadLength > 0 && EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLength)) != 1) return false;
  size_t written = 0;
  if (plaintextLength > 0) {
    if (EVP_EncryptUpdate(ctx, out, &n, plaintext, static_cast<int>(plaintextLength)) != 1) return false;
    written = static_cast<size_t>(n);
  }
  if (EVP_EncryptFinal_ex(ctx, out + written, &n) != 1) return false;
  written += static_cast<size_t>(n);
  if (written != plaintextLength) return false;
  // The tag through a parameter array made on the stack: the control-code translation is skipped.
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintextLength,
                                                         kGcmTagSize),
                       OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, tag) == 1;
}

bool GcmOpenWith(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                 const uint8_t* sealed, size_t sealedLength, uint8_t* out) {
  if (sealed == nullptr || sealedLength < kGcmTagSize) return false;
  const size_t cipherLength = sealedLength - kGcmTagSize;
  if (aadLength > INT_MAX || cipherLength > INT_MAX) return false;
  uint8_t none = 0;
  if (out == nullptr) out = &none;  // an empty plaintext still runs the final step that checks the tag
  // The tag is copied first, so opening in place cannot overwrite it.
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, sealed + cipherLength, kGcmTagSize);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  int n = 0;
  if (aadLength > 0 && EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLength)) != 1) return false;
  size_t written = 0;
  if (cipherLength > 0) {
    if (EVP_DecryptUpdate(ctx, out, &n, sealed, static_cast<int>(cipherLength)) != 1) return false;
    written = static_cast<size_t>(n);
  }
  OSSL_PARAM expected[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize),
                            OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, expected) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx, out + written, &n) != 1) return false;
  return written + static_cast<size_t>(n) == cipherLength;
}

// A context holding the key schedule for one direction; the nonce is set per operation.
CipherCtxPtr PrepareGcmContext(const uint8_t* key, bool encrypt) {
  const EVP_CIPHER* cipher = AesGcmCipher();
  if (cipher == nullptr) return nullptr;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  if (out == nullptr || (data == nullptr && length > 0) || Sha256Method() == nullptr) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Method(), nullptr) != 1) return false;
  if (length > 0 && EVP_DigestUpdate(ctx.get(), data, length) != 1) return false;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == kDigestSize;
}

bool HmacSha256(const uint8_t key[32], const char* label, uint8_t out[32]) {
  if (key == nullptr || label == nullptr || out == nullptr) return false;
  // Exactly six bytes are fed: a shorter label would be read past its end, so it is refused.
  if (std::strlen(label) < kHmacLabelSize) return false;
  size_t n = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, kSymmetricKeySize,
                reinterpret_cast<const unsigned char*>(label), kHmacLabelSize, out, kDigestSize, &n) == nullptr) {
    return false;
  }
  return n == kDigestSize;
}

bool GenerateEcdsaKeyPair(std::vector<uint8_t>& privateBlob, std::vector<uint8_t>& publicBlob) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return false;
  SecretBytes<32> d;
  uint8_t x[32];
  uint8_t y[32];
  if (!ExportCoordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, x) ||
      !ExportCoordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, y) ||
      !ExportCoordinate(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.bytes)) {
    return false;
  }
  publicBlob.assign(kPublicKeyBlobSize, 0);
  WriteU32Le(publicBlob.data(), kEcdsaP256PublicMagic);
  WriteU32Le(publicBlob.data() + 4, kEccKeyLength);
  std::memcpy(publicBlob.data() + 8, x, 32);
  std::memcpy(publicBlob.data() + 40, y, 32);

  privateBlob.assign(kPrivateKeyBlobSize, 0);
  WriteU32Le(privateBlob.data(), kEcdsaP256PrivateMagic);
  WriteU32Le(privateBlob.data() + 4, kEccKeyLength);
  std::memcpy(privateBlob.data() + 8, x, 32);
  std::memcpy(privateBlob.data() + 40, y, 32);
  std::memcpy(privateBlob.data() + 72, d.bytes, 32);
  return true;
}

bool EcdsaSign(const std::vector<uint8_t>& privateBlob, const uint8_t* message, size_t length,
               std::vector<uint8_t>& signature) {
  signature.clear();
  uint8_t digest[kDigestSize];
  if (!Sha256(message, length, digest)) return false;
  PkeyPtr key;
  if (ImportEccBlob(privateBlob, kEcdsaP256PrivateMagic, true, key) != 0) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return false;
  // The library writes DER; the wire form is the two 32-byte integers one after the other.
  uint8_t der[80];
  size_t derLength = sizeof(der);
  if (EVP_PKEY_sign(ctx.get(), der, &derLength, digest, sizeof(digest)) != 1) return false;
  const uint8_t* p = der;
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
  if (!sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  uint8_t raw[kSignatureSize];
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) return false;
  signature.assign(raw, raw + kSignatureSize);
  return true;
}

bool EcdsaVerify(const std::vector<uint8_t>& publicBlob, const uint8_t* message, size_t length,
                 const uint8_t* signature, size_t signatureLength) {
  if (signature == nullptr || signatureLength != kSignatureSize) return false;
  uint8_t digest[kDigestSize];
  if (!Sha256(message, length, digest)) return false;
  PkeyPtr key;
  if (ImportEccBlob(publicBlob, kEcdsaP256PublicMagic, false, key) != 0) return false;

  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  uint8_t der[80];
  int derLength = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (derLength <= 0 || static_cast<size_t>(derLength) > sizeof(der)) return false;
  uint8_t* p = der;
  if (i2d_ECDSA_SIG(sig.get(), &p) != derLength) return false;

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest, sizeof(digest)) == 1;
}

bool EcdhAgree(const std::vector<uint8_t>& ownPrivateBlob, const std::vector<uint8_t>& peerPublicBlob,
               uint8_t secret[32]) {
  if (secret == nullptr) return false;
  std::vector<uint8_t> ownCopy = RetagKeyBlob(ownPrivateBlob, kEcdhP256PrivateMagic);
  std::vector<uint8_t> peerCopy = RetagKeyBlob(peerPublicBlob, kEcdhP256PublicMagic);

  PkeyPtr own;
  uint32_t status = ImportEccBlob(ownCopy, kEcdhP256PrivateMagic, true, own);
  OPENSSL_cleanse(ownCopy.data(), ownCopy.size());
  if (status != 0) {
    EngineLog(Warning, "ECDH：导入本机私钥失败（%u 字节，0x%08X）", static_cast<unsigned>(ownPrivateBlob.size()),
              status);
    return false;
  }
  PkeyPtr peer;
  status = ImportEccBlob(peerCopy, kEcdhP256PublicMagic, false, peer);
  if (status != 0) {
    EngineLog(Warning, "ECDH：导入对端公钥失败（%u 字节，0x%08X）", static_cast<unsigned>(peerPublicBlob.size()),
              status);
    return false;
  }

  SecretBytes<32> shared;
  size_t sharedLength = sizeof(shared.bytes);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.bytes, &sharedLength) != 1 || sharedLength != 32) {
    EngineLog(Warning, "ECDH：BCryptSecretAgreement 失败 0x%08X", kStatusUnsuccessful);
    return false;
  }
  // The platform's "HASH" derivation with SHA-256: the digest of the big-endian shared x-coordinate.
  SecretBytes<32> derived;
  if (!Sha256(shared.bytes, sharedLength, derived.bytes)) {
    EngineLog(Warning, "ECDH：BCryptDeriveKey 失败 0x%08X", kStatusUnsuccessful);
    return false;
  }
  return Sha256(derived.bytes, sizeof(derived.bytes), secret);
}

bool AesGcmSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
                const uint8_t* plaintext, size_t plaintextLength, std::vector<uint8_t>& out) {
  if (key == nullptr || nonce == nullptr || (aad == nullptr && aadLength > 0) ||
      (plaintext == nullptr && plaintextLength > 0)) {
    return false;
  }
  CipherCtxPtr ctx = PrepareGcmContext(key, true);
  if (!ctx) return false;
  out.resize(plaintextLength + kGcmTagSize);
  return GcmSealWith(ctx.get(), nonce, aad, aadLength, plaintext, plaintextLength, out.data());
}

bool AesGcmOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t aad[24], const uint8_t* sealed,
                size_t sealedLength, std::vector<uint8_t>& out) {
  if (sealed == nullptr || sealedLength < kGcmTagSize) return false;
  if (key == nullptr || nonce == nullptr || aad == nullptr) return false;
  CipherCtxPtr ctx = PrepareGcmContext(key, false);
  if (!ctx) return false;
  out.resize(sealedLength - kGcmTagSize);
  return GcmOpenWith(ctx.get(), nonce, aad, 24, sealed, sealedLength, out.data());
}

bool FillRandom16(uint8_t* buffer) {
  if (buffer == nullptr) return false;
  return RAND_bytes(buffer, 16) == 1;
}

std::vector<uint8_t> RetagKeyBlob(const std::vector<uint8_t>& blob, uint32_t magic) {
  std::vector<uint8_t> copy = blob;
  if (copy.size() >= kEccBlobHeaderSize) WriteU32Le(copy.data(), magic);
  return copy;
}

// Each prepared context is used by one call at a time. A key is used by a few threads at once (the workers that
// open or seal one session's datagrams side by side), so it keeps a few contexts per direction, each prepared
// the first time it is needed; a call takes the first free one with a single atomic exchange. Only when all are
// busy does it take a one-off context instead of waiting, so no call ever blocks.
namespace {
constexpr size_t kContextsPerDirection = 6;
}  // namespace

struct AesGcmKey::State {
  struct Context {
    std::atomic<bool> busy{false};
    CipherCtxPtr ctx;
  };
  uint8_t key[kSymmetricKeySize] = {};
  Context seal[kContextsPerDirection];
  Context open[kContextsPerDirection];
  ~State() { OPENSSL_cleanse(key, sizeof(key)); }
};

namespace {

// Runs `use` with a prepared context of the direction: a free one of the key's, else a one-off.
template <typename Use>
bool WithContext(AesGcmKey::State& state, bool encrypt, Use&& use) {
  auto* contexts = encrypt ? state.seal : state.open;
  for (size_t i = 0; i < kContextsPerDirection; ++i) {
    auto& c = contexts[i];
    if (c.busy.load(std::memory_order_relaxed) || c.busy.exchange(true, std::memory_order_acquire)) continue;
    // Only the holder of `busy` touches the slot's context, so preparing it here races with nothing.
    if (!c.ctx) c.ctx = PrepareGcmContext(state.key, encrypt);
    const bool ok = c.ctx && use(c.ctx.get());
    c.busy.store(false, std::memory_order_release);
    return ok;
  }
  CipherCtxPtr own = PrepareGcmContext(state.key, encrypt);
  return own && use(own.get());
}

}  // namespace

AesGcmKey::AesGcmKey() = default;
AesGcmKey::AesGcmKey(const uint8_t key[32]) { Set(key); }
AesGcmKey::AesGcmKey(const AesGcmKey& other) {
  if (other.state_) Set(other.state_->key);
}
AesGcmKey& AesGcmKey::operator=(const AesGcmKey& other) {
  if (this == &other) return *this;
  if (other.state_) {
    Set(other.state_->key);
  } else {
    Clear();
  }
  return *this;
}
AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept = default;
AesGcmKey::~AesGcmKey() = default;

bool AesGcmKey::Set(const uint8_t key[32]) {
  state_.reset();
  if (key == nullptr) return false;
  auto state = std::make_shared<State>();
  std::memcpy(state->key, key, kSymmetricKeySize);
  // The first context of each direction is prepared now: a key the library refuses is found at once.
  state->seal[0].ctx = PrepareGcmContext(key, true);
  state->open[0].ctx = PrepareGcmContext(key, false);
  if (!state->seal[0].ctx || !state->open[0].ctx) return false;
  state_ = std::move(state);
  return true;
}

void AesGcmKey::Clear() { state_.reset(); }

const uint8_t* AesGcmKey::Bytes() const { return state_ ? state_->key : nullptr; }

AesGcmKey AesGcmKey::Share() const {
  AesGcmKey shared;
  shared.state_ = state_;
  return shared;
}

bool AesGcmKey::Seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* plaintext,
                     size_t plaintextLength, uint8_t* out) const {
  if (!state_ || nonce == nullptr || out == nullptr || (aad == nullptr && aadLength > 0) ||
      (plaintext == nullptr && plaintextLength > 0)) {
    return false;
  }
  return WithContext(*state_, true, [&](EVP_CIPHER_CTX* ctx) {
    return GcmSealWith(ctx, nonce, aad, aadLength, plaintext, plaintextLength, out);
  });
}

bool AesGcmKey::Open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, const uint8_t* sealed,
                     size_t sealedLength, uint8_t* out) const {
  if (!state_ || nonce == nullptr || sealed == nullptr || sealedLength < kGcmTagSize ||
      (aad == nullptr && aadLength > 0) || (out == nullptr && sealedLength > kGcmTagSize)) {
    return false;
  }
  return WithContext(*state_, false, [&](EVP_CIPHER_CTX* ctx) {
    return GcmOpenWith(ctx, nonce, aad, aadLength, sealed, sealedLength, out);
  });
}

}  // namespace qm
