// The console's update worker: asks the controller for the current versions of the console and the background
// service and, on request, downloads and verifies both packages into the per-user updates folder. It runs on a
// worker thread and hands one UpdateResult back to the main window; it touches no window itself.
#pragma once
#include <QEvent>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// This console's own version and platform, as the controller's manifest knows them.
inline constexpr const char* kConsoleVersion = "1.1.86";
inline constexpr const char* kConsolePlatform = "linux";
// The manifest's component names of the console and of the background service.
inline constexpr const char* kDesktopComponent = "desktop";
inline constexpr const char* kServiceComponent = "service";

// The result message (WM_APP + 3): wParam 0, the UpdateResult as the event's payload.
inline constexpr int WM_APP_UPDATE_RESULT = QEvent::User + 3;

struct UpdateResult {
  uintptr_t window = 0;
  bool userRequested = false;
  bool ok = false;          // the check succeeded
  bool available = false;
  bool downloaded = false;  // at least one package downloaded and verified, and no later download failed
  // UTF-8.
  std::string latest;
  std::string error;
  std::string desktopPath;
  std::string servicePath;
  std::string desktopSha256;  // as the manifest gave it
  std::string serviceSha256;
};

struct UpdateRequest {
  uintptr_t window = 0;  // the main window's handle
  bool userRequested = false;
  bool download = false;
  // Hands the result to the window; the main window posts it through its handle as WM_APP_UPDATE_RESULT, and a
  // post that fails frees it.
  std::function<void(std::unique_ptr<UpdateResult>)> post;
  // Set when the console goes: the check or download under way ends, and a package half downloaded is removed.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The thread procedure: takes the request over (it is gone when this returns), runs the check and any downloads,
// and posts the result. Lowers its own thread's priority first: the check must never compete with the window.
// Returns 0.
int UpdateWorker(UpdateRequest* request);

// The per-user folder of one version's packages with a trailing separator: the local application-data folder,
// "Quelmora/updates/" and the version. Empty for a version text that could leave the updates folder (only digits,
// letters, '.', '_' and '-', at most 64 bytes, neither "." nor "..").
QString UpdatesDir(const std::string& version);
