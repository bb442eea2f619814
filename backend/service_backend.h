// The console's one gateway to the engine: every backend command over the background service's pipe, against
// an in-process engine, or with no backend at all.
#pragma once
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/json/json_value.h"
#include "platform/named_pipe.h"

enum class BackendMode : int32_t { None = 0, LocalEngine = 1, Service = 2 };

// The in-process engine's handle (the exported C interface's node handle).
struct NodeHandle;

class ServiceBackend {
 public:
  ServiceBackend();
  ~ServiceBackend();
  ServiceBackend(const ServiceBackend&) = delete;
  ServiceBackend& operator=(const ServiceBackend&) = delete;

  // One request and one reply over a fresh connection to the pipe; each transfer waits at most timeoutMs.
  bool PipeTransact(const std::string& request, std::string& reply, uint32_t timeoutMs);

  // Asks the service "hello" whatever the mode; true when it answered with ok true.
  bool Hello();
  // In Service mode a fresh hello, which also sets or clears pipeLost; false at once in other modes.
  bool Reconnect();
  // Chooses the backend once: the service when it answers hello, else the in-process engine, else none.
  bool SelectMode();

  QString GetStatus();
  QString FetchLogs();
  QString GetConfig();
  int SetTun(const QString& networkId, bool enable);
  int Broadcast(const QString& networkId, const QString& message);
  QString GetBroadcastFeed(const QString& networkId, int64_t sinceId);
  bool SendFile(const QString& networkId, const QString& peer, const QString& path, QString& error);
  int Ping(const QString& networkId, const QString& peer);
  bool SetReceiveDir(const QString& directory, QString& error);
  int Join(const QString& networkId, const QString& name);
  bool Rename(const QString& name, QString& error);
  bool Update(const QString& version, const QString& components, QString& error, uint32_t processId,
              const QString& donePath);

  // The in-process engine: started by SelectMode when the service does not answer.
  bool StartLocalEngine();
  // Cuts the in-process engine's file sends under way (nothing in the other modes); then the engine stops.
  void CancelFileSends();
  void StopLocalEngine();
  void SetToken(const QString& text);
  // After a successful local join: the receive directory's file receiver, started or moved to that network.
  void StartFileReceiver(const QString& networkId);

  QString LastError() const;
  void SetLastError(const QString& text);

  // Read without a lock by the main window on its own thread.
  bool HasBackend() const { return mode != BackendMode::None; }
  bool IsServiceMode() const { return mode == BackendMode::Service; }
  bool IsPipeLost() const { return pipeLost.load(); }
  QString Address() const { return address; }

 private:
  // How one command exchange ended.
  enum class Outcome { Accepted, Refused, NotJson, ExchangeFailed };
  // Sends the request and parses the reply into `doc`; the raw body is kept in `body`.
  Outcome Exchange(const std::string& request, uint32_t timeoutMs, qm::JsonValue& doc, std::string& body);
  // An int-returning command in Service mode: 0, -2 or -3, with lastError as each outcome wants.
  int IntCommand(const std::string& request, uint32_t timeoutMs, const char* refusedText);

  // The local branch of the commands (the caller holds nodeLock shared).
  QString LocalStatus();
  int LocalSetTun(const QString& networkId, bool enable);
  int LocalBroadcast(const QString& networkId, const QString& message);
  QString LocalBroadcastFeed(const QString& networkId, int64_t sinceId);
  bool LocalSendFile(const QString& networkId, const QString& peer, const QString& path, QString& error);
  int LocalPing(const QString& networkId, const QString& peer);
  int LocalJoin(const QString& networkId, const QString& name);
  void StartFileReceiverLocked(const QString& networkId);
  // The node's last error, copied on the calling thread right after the call that failed.
  QString NodeLastError();
  // A copy of the access token, taken under its lock.
  QString Token() const;

  std::atomic<BackendMode> mode{BackendMode::None};
  std::atomic<bool> pipeLost{false};
  // Commands of any thread use the node under the shared lock; the stop takes it exclusively, so the node is never
  // destroyed under a worker that is still inside a call.
  mutable std::shared_mutex nodeLock;
  NodeHandle* node = nullptr;
  mutable std::mutex errorLock;
  QString address;
  QString lastError;
  // Set on the window's thread while join workers read it: both under tokenLock.
  mutable std::mutex tokenLock;
  QString token;
  QString lastStatus;
  int64_t logCursor = 0;
};

// Moves exactly `count` bytes to or from the pipe within timeoutMs; `transferred` tells how many moved.
bool PipeIoWithTimeout(platform::PipeHandle pipe, void* buffer, uint32_t count, uint32_t timeoutMs, bool write,
                       uint32_t& transferred);

// A backslash before every backslash and every double quote; nothing else changes.
std::string JsonEscapeMinimal(const std::string& utf8);

// Whether the background service answers hello, asked through a short-lived backend in mode None.
bool ProbeService();

// The local engine's receive directory: "received" in the machine folder, or in the per-user state folder when
// the machine folder does not exist and cannot be made.
std::string LocalReceiveDir();

// The path of the service's socket: the override variable when it is set and not empty, else the default.
std::string ServicePipePath();
