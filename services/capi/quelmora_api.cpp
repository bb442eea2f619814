// The 29 exported functions: argument checks, the engine call behind each, and its int code or JSON text.
#include "services/capi/include/quelmora.h"

#include <atomic>
#include <memory>
#include <new>

#include "engine/base/engine_log.h"
#include "engine/base/node_address.h"
#include "engine/crypto/node_identity.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "services/broadcast/broadcast_feed.h"
#include "services/capi/inprocess_host.h"
#include "services/capi/node_handle.h"
#include "services/filetransfer/file_transfer.h"
#include "services/filetransfer/file_transfer_constants.h"

namespace qm {
namespace {

constexpr const char* kVersion = "1.1.86";
// Text calls answer with these constants when there is no handle or nothing to report, so a host
// can read the result without a null check. They are literals and stay valid for the whole
// process.
constexpr const char* kEmptyText = "";
constexpr const char* kEmptyObject = "{}";
constexpr const char* kEmptyFeed = "{\"items\":[]}";

// Starts at 1, so no created handle shares the 0 that NodeHandle::serial holds by default; atomic
// because several host threads may create handles at once.
std::atomic<uint64_t> g_nextSerial{1};

// Stores the message twice: in the calling thread's buffers, which qm_node_last_error prefers, and
// in the handle's shared copy, which serves threads that have had no failure of their own.
void SetLastError(NodeHandle* handle, const std::string& text) {
  HandleTexts& own = TextsOf(handle);
  own.hasOwnError = true;
  own.ownErrorText = text;
  std::lock_guard<std::mutex> lock(handle->lastErrorMutex);
  handle->lastErrorText = text;
}

// Serialises the document compactly into the buffer and returns it.
const char* Fill(std::string& buffer, const JsonValue& doc) {
  // Refilling ends the life of the text handed out before from this buffer, so each text call uses
  // its own field of HandleTexts.
  buffer.clear();
  buffer.reserve(256);
  doc.Serialize(buffer);
  return buffer.c_str();
}

// Constructing a std::string from a null pointer is undefined, so optional arguments pass through
// here and null becomes an empty text.
std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

}  // namespace qm

using qm::JsonValue;
using qm::Network;

extern "C" {

const char* qm_version(void) { return qm::kVersion; }

// Takes no handle: the callback is set for the whole process.
void qm_set_log(qm_log_callback callback, void* user) { qm::SetHostLogCallback(callback, user); }

void qm_set_event(void* callback, void* user) {
  (void)callback;
  (void)user;
}

// A null or empty directory means the current working directory. Failure is told by null alone,
// since no handle is left to hold a message; the unique_ptr frees the half-made one.
NodeHandle* qm_node_create(const char* dataDirectory) {
  std::string dir = dataDirectory && *dataDirectory ? dataDirectory : ".";
  std::unique_ptr<NodeHandle> handle(new (std::nothrow) NodeHandle());
  if (!handle) return nullptr;
  std::string error;
  if (!handle->node.Init(dir, error)) return nullptr;
  // Copied only after Init has succeeded, because the identity is read from the initialised node.
  handle->addressText = handle->node.identity.addressText;
  handle->publicKeyText = qm::HexEncode(handle->node.identity.publicKey);
  handle->serial = qm::g_nextSerial.fetch_add(1);
  return handle.release();
}

void qm_node_destroy(NodeHandle* handle) {
  if (!handle) return;
  // A file server still serving this node is stopped first, so that none of its threads outlives the node.
  qm::DetachFileServerNode(&handle->node);
  // The node stops while the handle is still whole, and the buffers are dropped before the delete
  // because DropTextsOf needs the handle. Texts obtained from this handle must not be read
  // afterwards.
  handle->node.Stop();
  qm::DropTextsOf(handle);
  delete handle;
}

int qm_node_start(NodeHandle* handle, int port) {
  if (!handle) return -1;
  // Only the low 16 bits of the port count: 70000 becomes 4464, 65536 becomes 0 and -1 becomes
  // 65535.
  if (handle->node.Start(uint32_t(port) & 0xFFFFu)) return 0;
  qm::SetLastError(handle, handle->node.LastError());
  return -3;
}

void qm_node_stop(NodeHandle* handle) {
  if (handle) handle->node.Stop();
}

int qm_node_is_running(NodeHandle* handle) { return handle && handle->node.IsRunning() ? 1 : 0; }

// Points into the handle itself, not into a thread's buffer, so the text stays valid on every
// thread until the handle is destroyed.
const char* qm_node_address(NodeHandle* handle) { return handle ? handle->addressText.c_str() : qm::kEmptyText; }

const char* qm_node_public_key(NodeHandle* handle) {
  return handle ? handle->publicKeyText.c_str() : qm::kEmptyText;
}

// A successful call does not clear an earlier message, so a host should judge failure by the
// return code and read this text only afterwards.
const char* qm_node_last_error(NodeHandle* handle) {
  if (!handle) return qm::kEmptyText;
  qm::HandleTexts& texts = qm::TextsOf(handle);
  if (texts.hasOwnError) {
    // Copied into a separate buffer, so a later failure on this thread cannot change the text the
    // host is still holding.
    texts.lastErrorText = texts.ownErrorText;
    return texts.lastErrorText.c_str();
  }
  std::lock_guard<std::mutex> lock(handle->lastErrorMutex);
  texts.lastErrorText = handle->lastErrorText;
  return texts.lastErrorText.c_str();
}

const char* qm_node_status(NodeHandle* handle) {
  if (!handle) return qm::kEmptyObject;
  return qm::Fill(qm::TextsOf(handle).statusText, handle->node.StatusJson());
}

// A null address is refused here, while qm_node_set_token takes null as an empty token.
int qm_node_set_controller(NodeHandle* handle, const char* url) {
  if (!handle || !url) return -1;
  handle->node.SetControllerUrl(url);
  return 0;
}

int qm_node_set_token(NodeHandle* handle, const char* token) {
  if (!handle) return -1;
  handle->node.SetToken(qm::TextOrEmpty(token));
  return 0;
}

int qm_node_join(NodeHandle* handle, const char* networkId, const char* displayName) {
  if (!handle || !networkId) return -1;
  std::string error;
  std::shared_ptr<Network> network = handle->node.Join(networkId, qm::TextOrEmpty(displayName), error);
  // The returned network serves only as the success flag; the pointer is released when the call
  // ends.
  if (network) return 0;
  qm::SetLastError(handle, error);
  return -3;
}

int qm_node_leave(NodeHandle* handle, const char* networkId) {
  if (!handle || !networkId) return -1;
  // An unknown network gives -7 and leaves the last error as it was; the same holds for the other
  // calls that return -7.
  return handle->node.Leave(networkId) ? 0 : -7;
}

int qm_node_enable_tun(NodeHandle* handle, const char* networkId, int on) {
  if (!handle || !networkId) return -1;
  // The shared_ptr keeps the network object alive until this call ends, even if another thread
  // leaves the network meanwhile.
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  std::string error;
  if (network->EnableTun(on != 0, error)) return 0;
  qm::SetLastError(handle, error);
  return -5;
}

int qm_node_ping(NodeHandle* handle, const char* networkId, const char* peerAddress) {
  if (!handle || !networkId || !peerAddress) return -1;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  // The result of Ping goes to the host unchanged, and no last error is recorded for it.
  return network->Ping(peerAddress);
}

int qm_node_set_permission(NodeHandle* handle, const char* networkId, int allowLan, int allowInternet, int maxPeers,
                           const char* ports) {
  if (!handle || !networkId) return -1;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  // Any nonzero flag counts as true, and null ports are passed on as an empty text.
  network->SetPermission(allowLan != 0, allowInternet != 0, maxPeers, qm::TextOrEmpty(ports));
  return 0;
}

int qm_node_set_relay_options(NodeHandle* handle, const char* networkId, int relayRateKbps, int relaySlots,
                              int directWaitMs, int proxyEnabled, int proxyRateKbps, int proxyPeers) {
  if (!handle || !networkId) return -1;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  network->SetRelayOptions(relayRateKbps, relaySlots, directWaitMs, proxyEnabled != 0, proxyRateKbps, proxyPeers);
  return 0;
}

int qm_node_set_path_options(NodeHandle* handle, const char* networkId, int directMarginMs, int relayCooldownMs,
                             int punchWindowMs, int punchRounds, int punchIntervalMs) {
  if (!handle || !networkId) return -1;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  network->SetPathOptions(directMarginMs, relayCooldownMs, punchWindowMs, punchRounds, punchIntervalMs);
  return 0;
}

int qm_node_set_force_relay(NodeHandle* handle, const char* networkId, const char* peers) {
  if (!handle || !networkId) return -1;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return -7;
  network->SetForceRelay(qm::TextOrEmpty(peers));
  return 0;
}

// Null arguments and an unknown network both give "{}", without setting the last error.
const char* qm_node_diagnostics(NodeHandle* handle, const char* networkId) {
  if (!handle || !networkId) return qm::kEmptyObject;
  std::shared_ptr<Network> network = handle->node.FindNetwork(networkId);
  if (!network) return qm::kEmptyObject;
  return qm::Fill(qm::TextsOf(handle).diagnosticsText, network->DiagnosticsJson());
}

int qm_node_file_server(NodeHandle* handle, const char* networkId, const char* directory, int port, int enable) {
  if (!handle || !networkId) return -1;
  if (!enable) {
    // There is one file server per process, so this stops it whichever handle and network were
    // passed.
    qm::StopFileServer();
    return 0;
  }
  // Cut to 16 bits before the zero test, so both 0 and 65536 select the default port.
  uint16_t port16 = uint16_t(uint32_t(port) & 0xFFFFu);
  if (port16 == 0) port16 = qm::kFileTransferPort;
  std::string error;
  // If the server already runs, this only swaps in the new node, network and directory; the
  // listening socket stays, so another port needs a stop first.
  if (qm::StartFileServer(&handle->node, networkId, qm::TextOrEmpty(directory), port16, error)) return 0;
  qm::SetLastError(handle, error);
  return -2;
}

// Blocks the calling thread for the whole transfer. It returns 0 only once the receiver has
// answered "OK", not when the last byte has been sent.
int qm_node_send_file(NodeHandle* handle, const char* networkId, const char* member, const char* path) {
  if (!handle || !networkId || !member || !path) return -1;
  std::string error;
  if (qm::SendFileToMember(&handle->node, networkId, member, path, error)) return 0;
  qm::SetLastError(handle, error);
  return -2;
}

int qm_node_broadcast(NodeHandle* handle, const char* networkId, const char* message) {
  if (!handle || !networkId || !message) return -1;
  std::string error;
  int code = qm::PostBroadcast(&handle->node, networkId, message, error);
  if (code != 0) qm::SetLastError(handle, error);
  return code;
}

const char* qm_node_broadcasts(NodeHandle* handle, const char* networkId, long long since) {
  if (!handle || !networkId) return qm::kEmptyFeed;
  JsonValue items;
  // Starts at the caller's position, so a fetch that leaves it untouched reports that same
  // position back.
  int64_t lastId = since;
  std::string error;
  if (!qm::FetchBroadcasts(&handle->node, networkId, since, items, lastId, error)) {
    qm::SetLastError(handle, error);
    // Looks the same as a feed without items and carries no last id, so the host keeps its own
    // position.
    return qm::kEmptyFeed;
  }
  return qm::Fill(qm::TextsOf(handle).broadcastsText, qm::BroadcastFeedJson(items, lastId));
}

// The transfer state belongs to the process: the handle only selects the text buffer, and two
// handles see the same state.
const char* qm_node_share_state(NodeHandle* handle) {
  if (!handle) return qm::kEmptyObject;
  return qm::Fill(qm::TextsOf(handle).shareStateText, qm::MakeShareStateJson());
}

}  // extern "C"

// Returns without waiting for the sends. Each one cut short fails on its own thread, where
// qm_node_send_file then returns -2; sends of other nodes go on.
extern "C" void qm_inprocess_cancel_file_sends(NodeHandle* handle) {
  if (handle) qm::CancelFileSends(&handle->node);
}
