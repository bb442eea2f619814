// Loading, creating and saving the node identity file.
#include "engine/crypto/node_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/json/json_value.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

constexpr size_t kReadBlockSize = 4096;
constexpr mode_t kIdentityFileMode = 0600;  // the file holds the private key

enum class ReadOutcome { Read, Missing, Failed };

// Reads the whole file. Only a file that does not exist counts as missing: one that exists but cannot be read
// (permissions, I/O error, out of descriptors) is reported, so a passing fault never replaces the identity.
ReadOutcome ReadWholeFile(const std::string& path, std::string& text, int& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return (err == ENOENT || err == ENOTDIR) ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  char block[kReadBlockSize];
  for (;;) {
    ssize_t n = read(fd, block, sizeof(block));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      close(fd);
      OPENSSL_cleanse(block, sizeof(block));
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  OPENSSL_cleanse(block, sizeof(block));
  return ReadOutcome::Read;
}

void WipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool SetAddress(NodeIdentity& identity) {
  if (!AddressFromPublicKey(identity.publicKey, identity.address)) return false;
  identity.addressText = FormatNodeAddress(identity.address);
  return true;
}

}  // namespace

bool AddressFromPublicKey(const std::vector<uint8_t>& publicKey, NodeAddress& address) {
  uint8_t digest[kDigestSize];
  if (!Sha256(publicKey.data(), publicKey.size(), digest)) return false;
  std::memcpy(address.bytes, digest, sizeof(address.bytes));
  return true;
}

bool LoadOrCreateIdentity(NodeIdentity& identity, const std::string& dataDirectory, std::string& error) {
  const std::string path = dataDirectory + "/identity.json";

  std::string text;
  int err = 0;
  ReadOutcome outcome = ReadWholeFile(path, text, err);
  if (outcome == ReadOutcome::Failed) {
    error = "身份文件无法读取：" + path + "（" + std::strerror(err) + "）";
    return false;
  }
  if (outcome == ReadOutcome::Read) {
    JsonValue doc;
    bool parsed = ParseJson(text, doc);
    WipeString(text);
    if (parsed) {
      // A member that is missing or not a string reads as the empty text, which decodes to nothing.
      std::string privateHex = doc.Get("private").kind == JsonKind::String ? doc.Get("private").text : "";
      std::string publicHex = doc.Get("public").kind == JsonKind::String ? doc.Get("public").text : "";
      std::vector<uint8_t> privateKey = HexDecode(privateHex);
      std::vector<uint8_t> publicKey = HexDecode(publicHex);
      WipeString(privateHex);
      if (doc.IsObject() && doc.members.count("private")) WipeString(doc.members["private"].text);
      if (!privateKey.empty() && publicKey.size() == kPublicKeyBlobSize) {
        identity.privateKey = std::move(privateKey);
        identity.publicKey = std::move(publicKey);
        // "address" and "created" are never read back: the address always follows from the key.
        if (SetAddress(identity)) return true;
      }
      if (!privateKey.empty()) OPENSSL_cleanse(privateKey.data(), privateKey.size());
    }
    EngineLog(Warning, "身份文件损坏，将重新生成");
  }

  if (!GenerateEcdsaKeyPair(identity.privateKey, identity.publicKey) || !SetAddress(identity)) {
    error = "生成密钥对失败";
    return false;
  }
  return SaveIdentity(identity, path);
}

bool SaveIdentity(const NodeIdentity& identity, const std::string& filePath) {
  JsonValue doc = JsonValue::MakeObject();
  doc.SetString("address", identity.addressText);
  doc.SetNumber("created", WallClockMs());
  doc.SetString("private", HexEncode(identity.privateKey));
  doc.SetString("public", HexEncode(identity.publicKey));
  std::string text;
  doc.Serialize(text);
  WipeString(doc.members["private"].text);

  std::string ignored;
  bool ok = platform::WriteFileAtomically(filePath, text.data(), text.size(), kIdentityFileMode, ignored);
  WipeString(text);
  return ok;
}

}  // namespace qm
