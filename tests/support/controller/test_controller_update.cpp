// The test controller's update routes: the manifest of current versions and the package files it names, each
// package scripted to arrive whole or to fail in one of the ways a download must survive.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "engine/base/node_address.h"
#include "tests/support/controller/test_controller.h"

namespace qmtest {

// Hashes the whole string in one EVP call and returns it through qm::HexEncode. AddUpdatePackage
// relies on it both for the true hash and for the deliberately wrong one.
std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return qm::HexEncode(digest, sizeof digest);
}

void TestController::SetUpdateManifest(const TestUpdateManifest& manifest) {
  std::lock_guard<std::mutex> lock(mutex_);
  updateManifest_ = manifest;
}

void TestController::SetPackageFile(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> lock(mutex_);
  packageFiles_[path] = std::move(content);
}

TestUpdateComponent TestController::AddUpdatePackage(const std::string& name, const std::string& version,
                                                     const std::string& content, TestPackageCase packageCase) {
  std::string path = "/packages/" + version + "/" + name;
  std::string base = Url();
  std::string plainBase = "http://" + base.substr(base.find("://") + 3);
  TestUpdateComponent c;
  c.name = name;
  c.version = version;
  c.url = base + path;
  c.sha256 = Sha256Hex(content);
  c.size = static_cast<int64_t>(content.size());
  c.notes = "notes of " + name;
  switch (packageCase) {
    // NotFound keeps a fully valid entry here; only the file is withheld, further down.
    case TestPackageCase::Good:
    case TestPackageCase::NotFound:
      break;
    case TestPackageCase::WrongSize:
      // The hash stays right, so only the size check can reject the package.
      c.size += 1;
      break;
    case TestPackageCase::WrongHash:
      // The reverse of WrongSize: the size matches, but the hash belongs to a body one byte
      // longer.
      c.sha256 = Sha256Hex(content + "x");
      break;
    case TestPackageCase::UpperCaseHash:
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      // Digits stay as they are.
      for (char& ch : c.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      break;
    case TestPackageCase::TruncatedBody:
      AddFault({TestFault::Truncated, path, -1, 200, std::string(), -1});
      break;
    case TestPackageCase::StalledBody:
      AddFault({TestFault::StallInBody, path, -1, 200, std::string(), -1});
      break;
    case TestPackageCase::HttpUrl:
      c.url = plainBase + path;
      break;
    case TestPackageCase::RedirectToHttp:
      // The manifest names a path under /moved, and the fault there answers 302 with the plain
      // http address of the real path.
      c.url = base + "/moved" + path;
      AddFault({TestFault::Redirect, "/moved" + path, -1, 302, plainBase + path, -1});
      break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (packageCase == TestPackageCase::NotFound) {
    // Erasing, rather than just not storing, also removes a file that an earlier call left under
    // the same version and name.
    packageFiles_.erase(path);
  } else {
    packageFiles_[path] = content;
  }
  // The first package creates the manifest if SetUpdateManifest was not called; until then
  // UpdateCheck answers 404.
  if (!updateManifest_) updateManifest_ = TestUpdateManifest();
  auto& list = updateManifest_->components;
  // Entries are unique by name, not by version: adding "app" 1.0 and then "app" 1.1 leaves one
  // entry for 1.1, while the 1.0 file stays in packageFiles_.
  auto same = std::find_if(list.begin(), list.end(), [&](const TestUpdateComponent& e) { return e.name == name; });
  if (same != list.end()) {
    *same = c;
  } else {
    list.push_back(c);
  }
  return c;
}

// Called with mutex_ held.
HttpReply TestController::UpdateCheck() const {
  if (!updateManifest_) return Refuse(404, "no update manifest");
  const TestUpdateManifest& m = *updateManifest_;
  qm::JsonValue body = qm::JsonValue::MakeObject();
  body.SetBool("ok", true);
  body.SetString("latest", m.latest);
  body.SetBool("available", m.available);
  body.SetBool("mandatory", m.mandatory);
  // An empty channel is left out of the JSON instead of being sent as an empty string.
  if (!m.channel.empty()) body.SetString("channel", m.channel);
  qm::JsonValue list = qm::JsonValue::MakeArray();
  for (const TestUpdateComponent& c : m.components) {
    qm::JsonValue o = qm::JsonValue::MakeObject();
    o.SetString("name", c.name);
    o.SetString("version", c.version);
    o.SetString("url", c.url);
    o.SetString("sha256", c.sha256);
    o.SetNumber("size", c.size);
    o.SetString("notes", c.notes);
    o.SetBool("mandatory", c.mandatory);
    list.Push(o);
  }
  body.Set("components", list);
  return JsonReply(200, body);
}

}  // namespace qmtest
