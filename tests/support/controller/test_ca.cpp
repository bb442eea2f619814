// Test CA on OpenSSL 3: P-256 keys, a self-signed CA with the usual extensions and a server certificate whose
// subject alternative names carry the listening addresses.
#include "tests/support/controller/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qmtest {
namespace {

// Builds a short-lived certificate chain in memory: two fresh keys, a self-signed CA, and a server
// certificate signed by that CA. MakeCert fills in the common fields, AddExtension adds the
// extensions one at a time, and Create signs last, because a signature covers everything set
// before it. Clients get the CA as a PEM file or string, while the server's key and certificate
// stay inside the SSL_CTX. The destructor frees that context and removes the temporary folder, so
// both are usable just while the TestCa lives.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The context lets OpenSSL derive values from certificates: "hash" reads the subject's public key,
// "keyid:always" the issuer's key identifier. For a self-signed certificate both arguments are the
// same.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate. A null issuer makes it self-issued; otherwise the issuer's
// subject name is copied in, so the issuer must already have its name.
X509Ptr MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the number within 16 bytes when encoded, as a set sign bit would
  // need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!sn) return nullptr;
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Valid from one hour ago, which tolerates a small clock difference, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quelmora tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  return cert;
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The BIO owns the bytes, so they are copied before it is freed. An empty string signals
    // failure.
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string OpenSslError(const char* what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Reports the oldest queued error and drops the rest, so a later failure does not show a stale
  // reason.
  ERR_clear_error();
  return text;
}

}  // namespace

TestCa::~TestCa() {
  if (ctx_) SSL_CTX_free(ctx_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool TestCa::Create(const std::vector<std::string>& ipAddresses, std::string* error) {
  PkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyPtr serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!caKey || !serverKey) {
    *error = OpenSslError("key generation failed");
    return false;
  }
  X509Ptr ca = MakeCert(caKey.get(), "Quelmora Test CA", nullptr);
  // The subject key identifier must be on the CA before the server certificate is made, whose
  // authority key identifier is taken from it.
  if (!ca || !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    *error = OpenSslError("CA certificate failed");
    return false;
  }
  std::string san = "DNS:localhost";
  for (const std::string& ip : ipAddresses) san += ",IP:" + ip;
  X509Ptr server = MakeCert(serverKey.get(), ipAddresses.empty() ? "localhost" : ipAddresses[0].c_str(), ca.get());
  if (!server || !AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) {
    *error = OpenSslError("server certificate failed");
    return false;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-ca-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real folder name. dir_ is
  // set after success, which lets the destructor clean up after later failures too.
  if (!mkdtemp(tmpl.data())) {
    *error = "cannot create the CA folder";
    return false;
  }
  dir_ = tmpl;
  caPem_ = PemOf(ca.get());
  caFile_ = dir_ + "/ca.pem";
  {
    std::ofstream out(caFile_, std::ios::binary | std::ios::trunc);
    out << caPem_;
    if (!out.good()) {
      *error = "cannot write " + caFile_;
      return false;
    }
  }

  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local smart pointers
  // may release theirs on return.
  if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx_, server.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_, serverKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    *error = OpenSslError("TLS context failed");
    return false;
  }
  return true;
}

}  // namespace qmtest
