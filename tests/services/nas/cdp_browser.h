// Headless Chromium driven over its DevTools pipe (NUL-separated JSON on descriptors 3 and 4), so tests can click
// through a page, answer its dialogs and see the answers it got; and a one-page HTTP server for a second origin.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json_value.h"

namespace nastest {

class CdpBrowser {
 public:
  CdpBrowser() = default;
  ~CdpBrowser();
  CdpBrowser(const CdpBrowser&) = delete;
  CdpBrowser& operator=(const CdpBrowser&) = delete;

  // Starts the browser with its own profile folder and attaches to its page; false with the reason.
  bool Start(const std::string& chromium, const std::string& profileDir, const std::vector<std::string>& extraArgs,
             std::string* error);
  // Loads the URL and waits for the page's load event.
  bool Navigate(const std::string& url, int timeoutMs = 20000);
  // Evaluates the expression in the page (a promise is awaited); the value goes to *value. False on an exception,
  // a lost browser or the time-out.
  bool Evaluate(const std::string& expression, qm::JsonValue* value = nullptr, int timeoutMs = 20000);
  // Evaluates the expression until it is true.
  bool WaitUntil(const std::string& expression, int timeoutMs = 10000);
  // The string value of an expression ("" when it fails).
  std::string Text(const std::string& expression);

  // How the next dialogs (confirm, alert) are answered.
  void AnswerDialogs(bool accept) { acceptDialogs_ = accept; }
  // Messages of the dialogs the page opened, in order.
  const std::vector<std::string>& dialogs() const { return dialogs_; }

  struct Response {
    std::string url;
    int status = 0;
  };
  // Every response the page received (documents, fetches, images, media), in order.
  const std::vector<Response>& responses() const { return responses_; }

 private:
  bool Call(const std::string& method, const qm::JsonValue& params, bool onPage, qm::JsonValue* result,
            int timeoutMs);
  int SendOnly(const std::string& method, const qm::JsonValue& params, bool onPage);
  bool ReadMessage(qm::JsonValue* message, int64_t deadlineMs);
  void HandleEvent(const qm::JsonValue& message);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string pending_;
  std::string sessionId_;
  int nextId_ = 1;
  bool acceptDialogs_ = true;
  bool loaded_ = false;
  std::vector<std::string> dialogs_;
  std::vector<Response> responses_;
};

// Serves one fixed HTML page to every request on bindAddress (an ephemeral port) until destroyed.
class PageServer {
 public:
  PageServer(const std::string& bindAddress, const std::string& html);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string html_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nastest
