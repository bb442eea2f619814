// The identity file on a real folder: creation, reload, damaged files, the address rule and the atomic write.
#include "engine/crypto/node_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/json/json_value.h"
#include "platform/atomic_file.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder from the shared helper, and File() gives the one path inside it
// that LoadOrCreateIdentity is expected to read and write.
struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-identity") {}
  std::string File() const { return (path / "identity.json").string(); }
};

using LogCapture = qmtest::LevelLogCapture;

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
  // a failure, so a caller that needs content must check for that itself.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The stream has no explicit close: its destructor flushes and closes the file on return, so the
  // loader called next sees the complete text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t FileMode(const std::string& path) {
  // The struct is zeroed because EXPECT does not stop the helper: after a failed stat the function
  // still returns a defined mode of 0. The mask drops the file type, so a regular file's 0100600
  // compares equal to 0600.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Works out the address apart from the identity code: the first 5 bytes of the SHA-256 of the
// public key, printed as 10 hex digits.
std::string AddressOf(const std::vector<uint8_t>& pub) {
  uint8_t digest[32];
  EXPECT_TRUE(qm::Sha256(pub.data(), pub.size(), digest));
  return qm::HexEncode(digest, 5);
}

// A valid file body as the node writes it, from a fresh key pair.
std::string ValidFile(std::vector<uint8_t>* priv = nullptr, std::vector<uint8_t>* pub = nullptr,
                      const std::string& address = std::string()) {
  std::vector<uint8_t> p, q;
  EXPECT_TRUE(qm::GenerateEcdsaKeyPair(p, q));
  // The out parameters are optional. Tests that compare the loaded keys with the stored ones pass
  // both pointers.
  if (priv) *priv = p;
  if (pub) *pub = q;
  // An empty address means the one derived from the new public key; other text is stored as given,
  // which lets a test plant an address that does not match.
  return "{\"address\":\"" + (address.empty() ? AddressOf(q) : address) + "\",\"created\":1,\"private\":\"" +
         qm::HexEncode(p) + "\",\"public\":\"" + qm::HexEncode(q) + "\"}";
}

}  // namespace

TEST(NodeIdentity, CreatesAPrivateFileAndReloadsItUntouched) {
  TempDir dir;
  LogCapture log;
  qm::NodeIdentity id;
  std::string error;
  // Taken before the call so that the stored creation time can be bounded from both sides; an
  // exact value cannot be predicted.
  int64_t before = qm::WallClockMs();
  ASSERT_TRUE(qm::LoadOrCreateIdentity(id, dir.path.string(), error)) << error;
  EXPECT_TRUE(log.lines.empty());  // a missing file is created silently

  // The sizes are in bytes. Hex doubles them in the file, which is why the strings checked below
  // have 208 and 144 characters.
  ASSERT_EQ(id.publicKey.size(), 72u);
  ASSERT_EQ(id.privateKey.size(), 104u);
  EXPECT_EQ(id.addressText, AddressOf(id.publicKey));
  EXPECT_EQ(id.addressText, qm::FormatNodeAddress(id.address));

  const std::string text = ReadFile(dir.File());
  EXPECT_EQ(FileMode(dir.File()), 0600u);
  // Must be fatal: front() and back() on an empty string are undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');  // compact, no trailing newline, no byte-order mark
  qm::JsonValue doc;
  ASSERT_TRUE(qm::ParseJson(text, doc));
  EXPECT_EQ(doc.Size(), 4u);
  EXPECT_EQ(doc.GetString("address"), id.addressText);
  EXPECT_EQ(doc.GetString("private"), qm::HexEncode(id.privateKey));
  EXPECT_EQ(doc.GetString("private").size(), 208u);
  EXPECT_EQ(doc.GetString("public"), qm::HexEncode(id.publicKey));
  EXPECT_EQ(doc.GetString("public").size(), 144u);
  int64_t created = doc.Get("created").AsInt64();
  EXPECT_GE(created, before);
  EXPECT_LE(created, qm::WallClockMs());
  // Parsing and dumping again must give the same bytes, so a change in key order, spacing or
  // number format in the writer shows up here.
  EXPECT_EQ(text, doc.Dump());  // sorted keys, "created" written as an integer
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(entry.path().filename(), "identity.json");  // no temporary file left behind
  }

  // The inode is recorded because a rewrite through a temporary file and a rename would give a new
  // inode even if the text came out identical. Equal text alone would not prove that the file was
  // left alone.
  struct stat st1 {};
  ASSERT_EQ(stat(dir.File().c_str(), &st1), 0);
  // Two further starts, each with an empty identity object, so the values compared can only have
  // come from the file.
  for (int start = 0; start < 2; ++start) {
    qm::NodeIdentity again;
    ASSERT_TRUE(qm::LoadOrCreateIdentity(again, dir.path.string(), error));
    EXPECT_EQ(again.address, id.address);
    EXPECT_EQ(again.privateKey, id.privateKey);
    EXPECT_EQ(again.publicKey, id.publicKey);
  }
  struct stat st2 {};
  ASSERT_EQ(stat(dir.File().c_str(), &st2), 0);
  EXPECT_EQ(ReadFile(dir.File()), text);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_TRUE(log.lines.empty());

  // The saved key pair works: it signs and verifies.
  std::vector<uint8_t> sig;
  const uint8_t msg[3] = {1, 2, 3};
  ASSERT_TRUE(qm::EcdsaSign(id.privateKey, msg, 3, sig));
  EXPECT_TRUE(qm::EcdsaVerify(id.publicKey, msg, 3, sig));
}

TEST(NodeIdentity, DamagedFilesAreLoggedAndReplaced) {
  std::vector<uint8_t> priv, pub;
  const std::string valid = ValidFile(&priv, &pub);
  const std::string privHex = qm::HexEncode(priv), pubHex = qm::HexEncode(pub);
  // Most bodies still hold at least one intact key half. The loader must not salvage it: both
  // halves have to be present as strings of valid hex, the public one exactly 72 bytes long, in a
  // document with nothing after its closing brace.
  const std::string cases[] = {
      "",
      "not json",
      valid.substr(0, valid.size() / 2),  // a torn write
      "[1,2,3]",
      "{\"private\":\"" + privHex + "\"}",
      "{\"public\":\"" + pubHex + "\"}",
      "{\"private\":\"\",\"public\":\"" + pubHex + "\"}",
      "{\"private\":\"" + privHex + "\",\"public\":\"" + pubHex.substr(0, 142) + "\"}",  // 71 bytes
      "{\"private\":\"" + privHex + "\",\"public\":\"" + pubHex + "00\"}",               // 73 bytes
      "{\"private\":\"" + privHex + "\",\"public\":\"" + pubHex.substr(0, 143) + "g\"}",  // not hex
      "{\"private\":\"" + privHex + "\",\"public\":\"" + pubHex.substr(0, 143) + "\"}",   // odd length
      "{\"private\":5,\"public\":\"" + pubHex + "\"}",
      valid + "x",
  };
  // Each body gets a new folder and a new log capture, so the count of one log line belongs to
  // that body alone.
  for (const std::string& body : cases) {
    TempDir dir;
    WriteFile(dir.File(), body);
    // The damaged file is made readable by others on purpose. The 0600 check at the end then
    // proves that the replacement sets its own mode and does not inherit the old one.
    chmod(dir.File().c_str(), 0644);
    LogCapture log;
    qm::NodeIdentity id;
    std::string error = "unchanged";
    ASSERT_TRUE(qm::LoadOrCreateIdentity(id, dir.path.string(), error)) << body;
    ASSERT_EQ(log.lines.size(), 1u) << body;
    EXPECT_EQ(log.lines[0].first, 2u);
    EXPECT_EQ(log.lines[0].second, "身份文件损坏，将重新生成");
    // The new key must differ from the damaged file's public key, even in the bodies where that
    // key was complete.
    EXPECT_NE(id.publicKey, pub);
    EXPECT_EQ(id.addressText, AddressOf(id.publicKey));
    qm::JsonValue doc;
    ASSERT_TRUE(qm::ParseJson(ReadFile(dir.File()), doc));
    // The file must hold the same key that was returned, otherwise the node would have a different
    // address after its next start.
    EXPECT_EQ(doc.GetString("public"), qm::HexEncode(id.publicKey));
    EXPECT_EQ(FileMode(dir.File()), 0600u);
  }
}

TEST(NodeIdentity, AddressFollowsThePublicKeyOnly) {
  struct Case {
    std::string name;
    bool mismatchedPrivate;
    // Left empty, it makes ValidFile store the matching address.
    std::string storedAddress;
  };
  for (const Case& c : {Case{"wrong address", false, "0000000000"}, Case{"foreign private key", true, ""}}) {
    TempDir dir;
    std::vector<uint8_t> priv, pub;
    std::string body = ValidFile(&priv, &pub, c.storedAddress);
    std::vector<uint8_t> otherPriv, otherPub;
    if (c.mismatchedPrivate) {
      ASSERT_TRUE(qm::GenerateEcdsaKeyPair(otherPriv, otherPub));
      // This body has neither "address" nor "created", so it also shows that the two keys are
      // enough for a file to be accepted.
      body = "{\"private\":\"" + qm::HexEncode(otherPriv) + "\",\"public\":\"" + qm::HexEncode(pub) + "\"}";
    }
    WriteFile(dir.File(), body);
    LogCapture log;
    qm::NodeIdentity id;
    std::string error;
    ASSERT_TRUE(qm::LoadOrCreateIdentity(id, dir.path.string(), error)) << c.name;
    // Neither case counts as damage: a wrong stored address is ignored and the loader does not
    // test whether the two keys belong together.
    EXPECT_TRUE(log.lines.empty()) << c.name;
    EXPECT_EQ(id.publicKey, pub);
    EXPECT_EQ(id.addressText, AddressOf(pub)) << c.name;
    EXPECT_EQ(id.privateKey, c.mismatchedPrivate ? otherPriv : priv);
    EXPECT_EQ(ReadFile(dir.File()), body) << c.name;  // loading never rewrites the file
    if (c.mismatchedPrivate) {
      // The mismatch shows only when the signature fails to verify.
      std::vector<uint8_t> sig;
      const uint8_t msg[1] = {9};
      ASSERT_TRUE(qm::EcdsaSign(id.privateKey, msg, 1, sig));
      EXPECT_FALSE(qm::EcdsaVerify(id.publicKey, msg, 1, sig));
    }
  }
}

TEST(NodeIdentity, DotDataDirectoryMeansTheCurrentFolder) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  qm::NodeIdentity id;
  std::string error;
  bool ok = qm::LoadOrCreateIdentity(id, ".", error);
  // The current folder belongs to the whole process, so it is restored before the assertion. A
  // failed ASSERT returns at once and would leave later tests running in a folder that TempDir is
  // about to remove.
  fs::current_path(old);
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(fs::exists(dir.path / "identity.json"));
}

TEST(NodeIdentity, UnwritableOrUnreadablePlacesFail) {
  TempDir dir;
  // A missing data directory: the keys are made but cannot be saved; the error text stays as it was.
  qm::NodeIdentity id;
  std::string error = "before";
  EXPECT_FALSE(qm::LoadOrCreateIdentity(id, (dir.path / "missing").string(), error));
  EXPECT_EQ(error, "before");
  // A false result does not mean an empty identity: the generated keys are already in the object
  // when saving fails, so callers must go by the return value.
  EXPECT_EQ(id.publicKey.size(), 72u);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));

  // An identity that exists but cannot be read is reported, never replaced.
  fs::create_directory(dir.path / "identity.json");
  // The path is now a folder with something in it, which cannot be read as a file. The inner file
  // also serves as a marker that nothing was removed.
  WriteFile((dir.path / "identity.json" / "keep").string(), "x");
  qm::NodeIdentity other;
  // The first half left "before" in the string; clearing it makes sure the message checked below
  // comes from this call.
  error.clear();
  LogCapture log;
  EXPECT_FALSE(qm::LoadOrCreateIdentity(other, dir.path.string(), error));
  // Only the fixed start of the message is compared, leaving the rest of the text free to vary.
  EXPECT_NE(error.find("身份文件无法读取："), std::string::npos) << error;
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fs::is_directory(dir.path / "identity.json"));
  EXPECT_TRUE(fs::exists(dir.path / "identity.json" / "keep"));
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  const std::string path = (dir.path / "f.txt").string();
  std::string error;
  ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3, 0600, error)) << error;
  // The second write goes to an existing file with a different length and mode, so both the
  // content and the permissions must come from the new call.
  ASSERT_TRUE(platform::WriteFileAtomically(path, "new content", 11, 0640, error)) << error;
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_EQ(FileMode(path), 0640u);

  // The rename cannot put a file over a non-empty folder: the folder stays and no temporary file is left.
  fs::create_directory(dir.path / "d");
  WriteFile((dir.path / "d" / "x").string(), "x");
  EXPECT_FALSE(platform::WriteFileAtomically((dir.path / "d").string(), "y", 1, 0600, error));
  EXPECT_NE(error.find("rename"), std::string::npos) << error;
  EXPECT_FALSE(platform::WriteFileAtomically((dir.path / "no" / "f").string(), "y", 1, 0600, error));
  int entries = 0;
  // The iterator does not descend into "d", so the file inside it is not counted. A leftover
  // temporary file from either failed write into this folder would raise the count above 2.
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // f.txt and d
  EXPECT_EQ(ReadFile(path), "new content");
}
