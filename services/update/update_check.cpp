// The manifest request against the controller and the reading of its reply.
#include "engine/json/json_value.h"
#include "services/update/update_client.h"

namespace qm {

// Returns a pointer into components, so it is valid only while the manifest lives and that vector
// is unchanged. With duplicate names the first entry wins; no match gives nullptr.
const UpdateComponent* UpdateManifest::FindComponent(const std::string& name) const {
  for (const UpdateComponent& c : components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool CheckForUpdate(const std::string& baseUrl, const std::string& platform, const std::string& currentVersion,
                    UpdateManifest& manifest, const UpdateHttpOptions& options) {
  // A reused manifest must start empty, because the components below are appended.
  manifest = UpdateManifest();
  manifest.platform = platform;
  manifest.channel = kUpdateChannel;

  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    manifest.error = kErrUpdateNoController;
    return false;
  }
  // Encoding keeps a version such as "1.0+b 2" one parameter value: it is sent as "1.0%2Bb%202".
  std::string url = base + kUpdateCheckPath + "?platform=" + UrlEncodeQuery(platform) + "&channel=" +
                    kUpdateChannel + "&current=" + UrlEncodeQuery(currentVersion);
  std::string body;
  if (!ReadHttpBody(url, body, manifest.error, options)) return false;

  JsonValue reply;
  bool parsed = ParseJson(body, reply);
  const JsonValue& okValue = reply.Get("ok");
  // ReadHttpBody also returns true for a body that broke off midway, so the parse result counts
  // here. "ok" must be a JSON true; a number or string is refused.
  if (!parsed || okValue.kind != JsonKind::Bool || !okValue.boolean) {
    manifest.error = kErrUpdateManifest;
    return false;
  }
  manifest.latest = reply.GetString("latest");
  const JsonValue& available = reply.Get("available");
  manifest.available = available.kind == JsonKind::Bool && available.boolean;
  const JsonValue& mandatory = reply.Get("mandatory");
  manifest.mandatory = mandatory.kind == JsonKind::Bool && mandatory.boolean;
  if (reply.Has("channel")) manifest.channel = reply.GetString("channel", kUpdateChannel);

  const JsonValue& list = reply.Get("components");
  // Without a components array the check still succeeds, with an empty list.
  if (list.IsArray()) {
    for (const JsonValue& item : list.items) {
      UpdateComponent c;
      c.name = item.GetString("name");
      c.version = item.GetString("version");
      c.url = item.GetString("url");
      c.sha256 = item.GetString("sha256");
      c.notes = item.GetString("notes");
      const JsonValue& size = item.Get("size");
      // DownloadPackage compares sizes only from 1 up, so 0 means no size is expected.
      c.size = size.kind == JsonKind::Number ? size.AsInt64() : 0;
      const JsonValue& componentMandatory = item.Get("mandatory");
      c.mandatory = componentMandatory.kind == JsonKind::Bool && componentMandatory.boolean;
      manifest.components.push_back(std::move(c));
    }
  }
  manifest.ok = true;
  return true;
}

}  // namespace qm
