// Joining and leaving a network through the controller: the join request, the network object it creates or
// updates, and the leave request.
#include <cstdlib>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/controller/controller_client.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace qm {
namespace {

// Routes as the adapter may take them: strictly parsed and re-formatted; anything else is left out.
std::vector<std::string> RoutesFromJson(const JsonValue& routes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < routes.Size(); ++i) {
    std::string route = CanonicalCidr(routes.At(i).AsString());
    if (!route.empty()) out.push_back(route);
  }
  return out;
}

NetworkConfig ConfigFromJoinReply(const std::string& networkId, const std::string& controllerUrl,
                                  const JsonValue& n) {
  NetworkConfig c;
  c.id = networkId;
  c.controller = controllerUrl;
  c.name = n.GetString("name", networkId);
  c.ip = CanonicalIpv4(n.GetString("ip"));
  const JsonValue& subnet = n.Get("subnet");
  if (subnet.kind == JsonKind::String) {
    std::string canonical = CanonicalCidr(subnet.text);
    if (!canonical.empty()) c.subnet = canonical;
  }
  const JsonValue& index = n.Get("index");
  if (index.kind == JsonKind::Number) c.index = static_cast<uint16_t>(index.AsInt64() & 0xFFFF);
  const JsonValue& prefix = n.Get("prefix");
  if (prefix.kind == JsonKind::Number) {
    int32_t p = prefix.AsInt(24);
    // A prefix outside 1..32 cannot be given to an adapter; the default stays.
    if (p >= 1 && p <= 32) c.prefix = p;
  }
  c.allowManaged = n.Get("allowManaged").AsBool(true);
  c.allowInternet = n.Get("allowInternet").AsBool(false);
  c.allowLan = n.Get("allowLan").AsBool(true);
  c.maxPeers = n.Get("maxPeers").AsInt(64);
  const JsonValue& routes = n.Get("routes");
  if (routes.kind == JsonKind::Array) c.routes = RoutesFromJson(routes);
  return c;
}

}  // namespace

std::shared_ptr<Network> Node::Join(const std::string& networkId, const std::string& displayName,
                                    std::string& error) {
  if (!running.load()) {
    error = "引擎未启动";
    return nullptr;
  }
  // The id names the baseline file and travels to the controller: only the documented form is taken.
  if (!IsValidNetworkId(networkId)) {
    error = "网络 ID 格式不正确（应为 16 位十六进制字符）";
    SetLastError(error);
    return nullptr;
  }
  if (!displayName.empty()) SetDisplayName(displayName);
  const ControllerSettings settings = Controller();
  JsonValue body = JsonValue::MakeObject();
  body.SetString("address", identity.addressText);
  body.SetString("displayName", DisplayName());
  body.SetString("networkId", networkId);
  body.SetString("platform", platform);
  body.SetString("publicKey", HexEncode(identity.publicKey));
  body.SetString("token", settings.token);
  ControllerResult result = ControllerPostJson(settings, "/api/v1/network/join", body);
  if (!result.ok) {
    error = result.error;
    SetLastError(result.error);
    return nullptr;
  }
  NetworkConfig config = ConfigFromJoinReply(networkId, settings.url, result.body.Get("network"));
  // The node may have stopped while the request was out: then nothing is added (a stop that follows stops what
  // this join adds).
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (!running.load()) {
    error = "引擎未启动";
    return nullptr;
  }
  std::shared_ptr<Network> network;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = networks.find(networkId);
    if (it == networks.end()) {
      network = std::make_shared<Network>(this, config);
      networks.emplace(networkId, network);
    } else {
      network = it->second;
      network->UpdateConfig(config);
    }
  }
  network->Start();
  const std::string status = result.body.GetString("status");
  if (status == "authorized") {
    network->ApplyControllerState(result.body.Get("network"), result.body.Get("members"));
    std::string tunError;
    network->EnableTun(true, tunError);
  }
  EngineLog(Info, "加入网络 %s：%s", networkId.c_str(), status.empty() ? "已提交" : status.c_str());
  return network;
}

bool Node::Leave(const std::string& networkId) {
  const ControllerSettings settings = Controller();
  JsonValue body = JsonValue::MakeObject();
  body.SetString("address", identity.addressText);
  body.SetString("networkId", networkId);
  body.SetString("token", settings.token);
  ControllerPostJson(settings, "/api/v1/network/leave", body);
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = networks.find(networkId);
  if (it == networks.end()) return false;
  it->second->Stop();
  networks.erase(it);
  return true;
}

}  // namespace qm
