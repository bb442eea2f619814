// Broadcast post and fetch as single controller requests with the node's controller settings.
#include "services/broadcast/broadcast_feed.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/base/engine_log.h"
#include "engine/controller/controller_client.h"
#include "engine/node/node.h"

namespace qm {
namespace {

// Posts a broadcast to the controller and fetches those after a given id, using the controller
// settings held by the node. Both calls block until the controller request returns, and report
// failure through a result plus an error text. A fetch returns the newest id, which the caller can
// pass as the next starting point. The error text is not cleared on success, so the result has to
// be checked first.
constexpr const char* kPostPath = "/api/v1/network/broadcast";
// Pause before the one retry of a failed fetch, ms.
constexpr int kFetchRetryMs = 120;

// Works on UTF-8 bytes, not characters, so a space becomes %20 and byte 0xE4 becomes %E4. The
// unsigned loop variable keeps the table index within 0 to 15 for bytes above 127.
std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string BroadcastsPath(const std::string& networkId, int64_t since) {
  char path[256];
  // Encoding keeps a character such as & inside the id from starting another query parameter.
  std::snprintf(path, sizeof path, "/api/v1/network/broadcasts?networkId=%s&since=%lld",
                PercentEncode(networkId).c_str(), (long long)since);
  return path;
}

JsonValue BroadcastFeedJson(const JsonValue& items, int64_t lastId) {
  JsonValue doc = JsonValue::MakeObject();
  doc.Set("items", items);
  doc.SetNumber("lastId", lastId);
  return doc;
}

int PostBroadcast(Node* node, const std::string& networkId, const std::string& message, std::string& error) {
  if (!node) {
    error = "引擎未就绪";
    return -5;
  }
  if (message.empty()) {
    error = "广播内容不能为空";
    return -1;
  }
  JsonValue body = JsonValue::MakeObject();
  body.SetString("address", node->identity.addressText);
  body.SetString("message", message);
  body.SetString("networkId", networkId);
  ControllerResult result = ControllerPostJson(node->Controller(), kPostPath, body);
  if (result.ok) {
    const JsonValue& ok = result.body.Get("ok");
    // A request that went through can still carry a refusal, so only a boolean true in the body
    // counts as posted; a missing field or a string does not.
    if (ok.kind == JsonKind::Bool && ok.boolean) {
      EngineLog(Info, "广播：已发出（编号 %lld）", (long long)result.body.Get("id").AsInt64(0));
      return 0;
    }
    const JsonValue& reason = result.body.Get("error");
    error = reason.kind == JsonKind::String ? reason.text : "控制器拒绝了广播";
    return -3;
  }
  error = result.error.empty() ? "控制器拒绝了广播" : result.error;
  return -3;
}

bool FetchBroadcasts(Node* node, const std::string& networkId, int64_t since, JsonValue& items, int64_t& lastId,
                     std::string& error) {
  if (!node) {
    error = "引擎未就绪";
    return false;
  }
  const std::string path = BroadcastsPath(networkId, since);
  // Taken once, so the retry uses the same settings and path as the first attempt.
  ControllerSettings settings = node->Controller();
  ControllerResult result = ControllerGet(settings, path);
  if (!result.ok) {
    // The pause blocks the calling thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFetchRetryMs));
    result = ControllerGet(settings, path);
  }
  if (!result.ok) {
    error = result.error.empty() ? "拉取广播失败" : result.error;
    return false;
  }
  // Reached only after success, so a failed fetch leaves the caller's items and lastId unchanged.
  items = result.body.Get("items");
  const JsonValue& newest = result.body.Get("lastId");
  // Without a numeric id in the reply the caller keeps its place: a fetch since 41 gives 41 again
  // rather than starting over from 0.
  lastId = newest.kind == JsonKind::Number ? newest.AsInt64(since) : since;
  return true;
}

}  // namespace qm
