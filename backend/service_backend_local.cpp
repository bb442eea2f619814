// ServiceBackend in local engine mode: the in-process node started, stopped and given its token through the
// exported C interface, the receive directory's file receiver after each join, and every command's local branch.
#include <filesystem>
#include <system_error>

#include "backend/backend_constants.h"
#include "backend/controller_setting.h"
#include "backend/service_backend.h"
#include "backend/utf8_convert.h"
#include "engine/firewall/firewall_rules.h"
#include "platform/known_folders.h"
#include "quelmora.h"
#include "services/capi/inprocess_host.h"
#include "services/capi/node_handle.h"
#include "services/filetransfer/receive_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineInitFailed = "引擎初始化失败";
constexpr const char* kEngineNotReady = "引擎未就绪";
constexpr const char* kEmptyStatus = "{\"networks\":[]}";
constexpr const char* kEmptyFeed = "{\"items\":[]}";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

QString TextOr(const char* utf8, const char* fallback) { return Utf8ToCString(utf8 ? utf8 : fallback); }

}  // namespace

std::string LocalReceiveDir() {
  fs::path machine = platform::ProgramDataQuelmoraDir();
  std::error_code ec;
  if (!fs::is_directory(machine, ec)) {
    fs::create_directories(machine, ec);
    if (!fs::is_directory(machine, ec)) machine = platform::StateQuelmoraDir();
  }
  return (machine / "received").string();
}

bool ServiceBackend::StartLocalEngine() {
  std::unique_lock<std::shared_mutex> lock(nodeLock);
  if (node) return true;
  fs::path dataDir = platform::AppDataDir() / "Quelmora";
  // Every missing level: a first start on a fresh account has no ~/.config yet.
  platform::MakePrivateFolders(dataDir);

  NodeHandle* created = qm_node_create(dataDir.string().c_str());
  if (!created) {
    SetLastError(Text(kEngineInitFailed));
    return false;
  }
  address = Utf8ToCString(qm_node_address(created));
  qm_node_set_controller(created, ControllerBaseUrl().c_str());
  // A controller with a private CA is trusted by the engine's joins and heartbeats as by the update check.
  created->node.SetControllerCaFile(ControllerCaFile());
  // Failed rules are not reported: the engine still starts.
  qm::AllowUdpPort(backend::kLocalEnginePort);
  if (qm_node_start(created, backend::kLocalEnginePort) != 0) {
    SetLastError(TextOr(qm_node_last_error(created), ""));
    qm_node_destroy(created);
    return false;
  }
  node = created;
  return true;
}

void ServiceBackend::CancelFileSends() {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (node) qm_inprocess_cancel_file_sends(node);
}

void ServiceBackend::StopLocalEngine() {
  // A send holds the node for the whole file: it is cut first, so the stop does not wait for the file.
  CancelFileSends();
  std::unique_lock<std::shared_mutex> lock(nodeLock);
  if (node) {
    qm_node_file_server(node, "", nullptr, 0, 0);
    qm_node_stop(node);
    qm_node_destroy(node);
    node = nullptr;
  }
  mode = BackendMode::None;
}

void ServiceBackend::SetToken(const QString& text) {
  // Held through the node's copy too, so that of two calls at once the later one is the token everywhere.
  std::lock_guard<std::mutex> guard(tokenLock);
  token = text;
  // In Service mode the token travels with every join request instead.
  if (mode != BackendMode::LocalEngine) return;
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (node) qm_node_set_token(node, CStringToUtf8String(text).c_str());
}

QString ServiceBackend::Token() const {
  std::lock_guard<std::mutex> guard(tokenLock);
  return token;
}

void ServiceBackend::StartFileReceiver(const QString& networkId) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  StartFileReceiverLocked(networkId);
}

// The caller holds nodeLock.
void ServiceBackend::StartFileReceiverLocked(const QString& networkId) {
  if (!node || networkId.isEmpty()) return;
  std::string dir = LocalReceiveDir();
  qm::PrepareReceiveDir(dir);  // its result is not looked at: the receiver reports what stops it
  if (qm_node_file_server(node, CStringToUtf8String(networkId).c_str(), dir.c_str(), backend::kFileReceiverPort,
                          1) != 0) {
    SetLastError(NodeLastError());
  }
}

QString ServiceBackend::NodeLastError() { return TextOr(qm_node_last_error(node), ""); }

QString ServiceBackend::LocalStatus() {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return Text(kEmptyStatus);
  return TextOr(qm_node_status(node), kEmptyStatus);
}

int ServiceBackend::LocalSetTun(const QString& networkId, bool enable) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return -5;
  int code = qm_node_enable_tun(node, CStringToUtf8String(networkId).c_str(), enable ? 1 : 0);
  if (code != 0) SetLastError(NodeLastError());
  return code;
}

int ServiceBackend::LocalBroadcast(const QString& networkId, const QString& message) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return -5;
  int code = qm_node_broadcast(node, CStringToUtf8String(networkId).c_str(), CStringToUtf8String(message).c_str());
  if (code != 0) SetLastError(NodeLastError());
  return code;
}

QString ServiceBackend::LocalBroadcastFeed(const QString& networkId, int64_t sinceId) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return Text(kEmptyFeed);
  return TextOr(qm_node_broadcasts(node, CStringToUtf8String(networkId).c_str(), static_cast<long long>(sinceId)),
                kEmptyFeed);
}

bool ServiceBackend::LocalSendFile(const QString& networkId, const QString& peer, const QString& path,
                                   QString& error) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) {
    error = Text(kEngineNotReady);
    return false;
  }
  if (qm_node_send_file(node, CStringToUtf8String(networkId).c_str(), CStringToUtf8String(peer).c_str(),
                        CStringToUtf8String(path).c_str()) == 0) {
    return true;
  }
  error = NodeLastError();
  return false;
}

int ServiceBackend::LocalPing(const QString& networkId, const QString& peer) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return -1;
  return qm_node_ping(node, CStringToUtf8String(networkId).c_str(), CStringToUtf8String(peer).c_str());
}

int ServiceBackend::LocalJoin(const QString& networkId, const QString& name) {
  std::shared_lock<std::shared_mutex> lock(nodeLock);
  if (!node) return -5;
  int code = qm_node_join(node, CStringToUtf8String(networkId).c_str(), CStringToUtf8String(name).c_str());
  if (code != 0) {
    SetLastError(NodeLastError());
    return code;
  }
  StartFileReceiverLocked(networkId);
  return 0;
}
