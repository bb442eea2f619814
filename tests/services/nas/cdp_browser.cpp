// The DevTools pipe client and the one-page server of the browser tests.
#include "tests/services/nas/cdp_browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace nastest {
namespace {

// Steady clock, so a change of the wall clock cannot stretch or cut a deadline; the value only has
// meaning when compared with another NowMs().
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pipe may take only part of the data per write, so this continues from done until everything is
// out. On false, part of the data may already have been sent.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Close to JavaScript's truth test, except that kinds other than these three count as false. An
// expression that yields an object therefore never ends WaitUntil.
bool Truthy(const qm::JsonValue& v) {
  switch (v.kind) {
    case qm::JsonKind::Bool: return v.boolean;
    case qm::JsonKind::Number: return v.number != 0;
    case qm::JsonKind::String: return !v.text.empty();
    default: return false;
  }
}

}  // namespace

// Asks the browser to close, then closes its input, and polls every 20 ms for up to 5 s before
// killing it. Either way waitpid collects the child, so no zombie stays behind. The reading end is
// closed last, so the browser can still write while it shuts down.
CdpBrowser::~CdpBrowser() {
  if (pid_ > 0 && toBrowser_ >= 0) SendOnly("Browser.close", qm::JsonValue::MakeObject(), false);
  if (toBrowser_ >= 0) close(toBrowser_);
  if (pid_ > 0) {
    int64_t deadline = NowMs() + 5000;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(20000);
    }
  }
  if (fromBrowser_ >= 0) close(fromBrowser_);
}

bool CdpBrowser::Start(const std::string& chromium, const std::string& profileDir,
                       const std::vector<std::string>& extraArgs, std::string* error) {
  int in[2];   // we write, the browser reads on 3
  int out[2];  // the browser writes on 4, we read
  // Close-on-exec keeps the parent's pipe ends out of the browser. If it inherited the writing end
  // of its own input, it would never see end of file when the parent closes that pipe.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profileDir};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox cannot run as root
  for (const std::string& a : extraArgs) args.push_back(a);
  args.push_back("about:blank");
  // argv points into the strings of args, so args must not change from here on. These and logPath
  // are built before the fork, which leaves the child only simple system calls before execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = profileDir + "/browser.log";

  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Out of the way of 3 and 4 first, then into place (dup2 clears close-on-exec on the copies).
    int r = fcntl(in[0], F_DUPFD, 10);
    int w = fcntl(out[1], F_DUPFD, 10);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (r < 0 || w < 0 || log < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    dup2(r, 3);
    dup2(w, 4);
    execv(argv[0], argv.data());
    // Reached only if execv failed; _exit ends the child at once, without running the test
    // program's exit handlers in the copy.
    _exit(127);
  }
  // The parent must drop the child's ends. While it held the writing end of out, a read from a
  // dead browser would wait for the time-out instead of reporting end of file.
  close(in[0]);
  close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];

  qm::JsonValue result;
  // The first call also serves as the start-up check, hence the long 30 s limit.
  if (!Call("Target.getTargets", qm::JsonValue::MakeObject(), false, &result, 30000)) {
    *error = "no answer on the DevTools pipe (see " + logPath + ")";
    return false;
  }
  std::string targetId;
  const qm::JsonValue& infos = result.Get("targetInfos");
  for (size_t i = 0; i < infos.Size(); ++i) {
    // With several pages the last one listed wins; with none, a blank page is created below.
    if (infos.At(i).GetString("type") == "page") targetId = infos.At(i).GetString("targetId");
  }
  if (targetId.empty()) {
    qm::JsonValue create = qm::JsonValue::MakeObject();
    create.SetString("url", "about:blank");
    if (!Call("Target.createTarget", create, false, &result, 10000)) {
      *error = "Target.createTarget failed";
      return false;
    }
    targetId = result.GetString("targetId");
  }
  qm::JsonValue attach = qm::JsonValue::MakeObject();
  attach.SetString("targetId", targetId);
  // In flat mode the page's messages share this pipe and are told apart by a top-level sessionId,
  // which SendOnly adds when onPage is set.
  attach.SetBool("flatten", true);
  if (!Call("Target.attachToTarget", attach, false, &result, 10000)) {
    *error = "Target.attachToTarget failed";
    return false;
  }
  sessionId_ = result.GetString("sessionId");
  // Events of a domain arrive only once it is enabled, and HandleEvent depends on those of Page
  // and Network. These calls go to the page, so sessionId_ must be set first.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
    if (!Call(domain, qm::JsonValue::MakeObject(), true, nullptr, 10000)) {
      *error = std::string(domain) + " failed";
      return false;
    }
  }
  return true;
}

// Returns the id that the answer will carry, or -1 if writing failed. It does not read, so an
// answer nobody waits for is dropped later by whichever loop meets it.
int CdpBrowser::SendOnly(const std::string& method, const qm::JsonValue& params, bool onPage) {
  qm::JsonValue message = qm::JsonValue::MakeObject();
  int id = nextId_++;
  message.SetNumber("id", id);
  message.SetString("method", method);
  message.Set("params", params);
  if (onPage) message.SetString("sessionId", sessionId_);
  std::string text = message.Dump();
  text.push_back('\0');
  return WriteAll(toBrowser_, text) ? id : -1;
}

// Reads messages until the answer with its own id arrives. False covers a protocol error, the
// time-out and a lost browser alike; result may be null.
bool CdpBrowser::Call(const std::string& method, const qm::JsonValue& params, bool onPage, qm::JsonValue* result,
                      int timeoutMs) {
  int id = SendOnly(method, params, onPage);
  if (id < 0) return false;
  int64_t deadline = NowMs() + timeoutMs;
  qm::JsonValue message;
  while (ReadMessage(&message, deadline)) {
    // Events are handled while the call waits. A click that opens a confirm box needs this:
    // Runtime.evaluate answers only after the dialog has been dealt with.
    if (message.Has("method")) {
      HandleEvent(message);
      continue;
    }
    if (message.GetInt("id", -1) != id) continue;  // the answer to a call nobody waits for
    if (message.Has("error")) return false;
    if (result) *result = message.Get("result");
    return true;
  }
  return false;
}

// pending_ keeps bytes between calls, since one read can bring several messages or only part of
// one. Complete messages already buffered are returned even after the deadline, and text that does
// not parse is skipped.
bool CdpBrowser::ReadMessage(qm::JsonValue* message, int64_t deadlineMs) {
  for (;;) {
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (qm::ParseJson(text, *message)) return true;
      continue;
    }
    int64_t left = deadlineMs - NowMs();
    if (left <= 0) return false;
    pollfd p{fromBrowser_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the browser is gone
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void CdpBrowser::HandleEvent(const qm::JsonValue& message) {
  const std::string method = message.GetString("method");
  const qm::JsonValue& params = message.Get("params");
  if (method == "Page.loadEventFired") {
    loaded_ = true;
  } else if (method == "Page.javascriptDialogOpening") {
    dialogs_.push_back(params.GetString("message"));
    // The page's script is blocked until the dialog is answered, so the answer cannot wait for anything.
    qm::JsonValue answer = qm::JsonValue::MakeObject();
    answer.SetBool("accept", acceptDialogs_);
    // SendOnly rather than Call, because HandleEvent may itself run inside Call. A nested Call
    // could read the outer call's answer and discard it as a foreign id.
    SendOnly("Page.handleJavaScriptDialog", answer, true);
  } else if (method == "Network.responseReceived") {
    const qm::JsonValue& response = params.Get("response");
    responses_.push_back({response.GetString("url"), response.GetInt("status")});
  }
}

bool CdpBrowser::Navigate(const std::string& url, int timeoutMs) {
  // Cleared before the call, because the load event may arrive while Call still waits for the
  // answer to Page.navigate; clearing it later could lose that event.
  loaded_ = false;
  qm::JsonValue params = qm::JsonValue::MakeObject();
  params.SetString("url", url);
  if (!Call("Page.navigate", params, true, nullptr, timeoutMs)) return false;
  // The load gets a fresh time limit, so the whole navigation may take up to twice timeoutMs.
  int64_t deadline = NowMs() + timeoutMs;
  qm::JsonValue message;
  while (!loaded_ && ReadMessage(&message, deadline)) {
    if (message.Has("method")) HandleEvent(message);
  }
  return loaded_;
}

bool CdpBrowser::Evaluate(const std::string& expression, qm::JsonValue* value, int timeoutMs) {
  qm::JsonValue params = qm::JsonValue::MakeObject();
  params.SetString("expression", expression);
  params.SetBool("awaitPromise", true);
  params.SetBool("returnByValue", true);
  qm::JsonValue result;
  if (!Call("Runtime.evaluate", params, true, &result, timeoutMs)) return false;
  // A script exception comes as a successful protocol answer, so Call returns true and the
  // exception must be looked for here.
  if (result.Has("exceptionDetails")) return false;
  // Call has already removed the outer "result"; the inner one describes the script's value, which
  // returnByValue places under "value".
  if (value) *value = result.Get("result").Get("value");
  return true;
}

// The expression runs at least once and again after each failure or false value, so one with side
// effects, such as a click, should return true only when it has acted. The deadline is checked
// between rounds, so a slow evaluation can overrun timeoutMs.
bool CdpBrowser::WaitUntil(const std::string& expression, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  qm::JsonValue value;
  do {
    if (Evaluate(expression, &value, 5000) && Truthy(value)) return true;
    // Events that arrive meanwhile (responses, dialogs) are taken in while waiting.
    qm::JsonValue message;
    // Reads until the pipe has been quiet for 50 ms, which also spaces out the attempts.
    while (ReadMessage(&message, NowMs() + 50)) {
      if (message.Has("method")) HandleEvent(message);
    }
  } while (NowMs() < deadline);
  return false;
}

// A failure, a non-string value and a real empty string all give "", so numbers need String(...)
// in the expression.
std::string CdpBrowser::Text(const std::string& expression) {
  qm::JsonValue value;
  if (!Evaluate(expression, &value) || value.kind != qm::JsonKind::String) return std::string();
  return value.text;
}

PageServer::PageServer(const std::string& bindAddress, const std::string& html) : html_(html) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back. On failure
  // port_ remains 0 and no thread starts, which is how callers can tell.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Loop uses fd_ and html_ from its first connection.
  thread_ = std::thread([this] { Loop(); });
}

// The thread must be joined before fd_ is closed, or Loop could poll a closed or reused
// descriptor. The join may wait for a connection in progress.
PageServer::~PageServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

// Serves one connection at a time; the 100 ms poll lets it notice stop_ when nobody connects.
void PageServer::Loop() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the head (bounded), answer, close.
    std::string head;
    char buf[4096];
    int64_t deadline = NowMs() + 5000;
    // Stops at the blank line, at 64 KiB or after 5 s. The request is not examined, so even an
    // incomplete one gets the page.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && NowMs() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 100) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
    // MSG_NOSIGNAL keeps a client that has already left from ending the test process with SIGPIPE.
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    close(c);
  }
}

}  // namespace nastest
