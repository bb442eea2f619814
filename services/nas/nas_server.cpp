// The NAS server's process-wide state, its start and stop, the accept loop with one detached thread per
// connection, the access rule, the request routing and the status document.
#include "services/nas/nas_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "services/nas/nas_files.h"
#include "services/nas/nas_http.h"
#include "services/nas/nas_page.h"

namespace qm {
namespace {

// One run of the server, from a successful StartNas to the end of its accept loop. Its connections hold a
// reference to it, so they read the configuration of the run that accepted them, and a "/ctl/stop" answered by
// an old run's connection can only stop that old run.
struct NasRun {
  std::shared_ptr<const NasSite> site;
  std::atomic<bool> stop{false};
  // The accept loop closes the listen socket itself after "/ctl/stop"; StopNas wakes the loop with shutdown().
  // The mutex keeps the two from touching a descriptor number the other has already closed.
  std::mutex listenMutex;
  int listenFd = -1;
};

struct NasState {
  std::mutex stateMutex;  // serialises StartNas and StopNas, joins included
  std::atomic<bool> running{false};
  std::thread acceptThread;
  std::shared_ptr<NasRun> run;  // the run of acceptThread; touched under stateMutex only
  std::mutex siteMutex;         // guards site for readers that do not take stateMutex
  std::shared_ptr<const NasSite> site = std::make_shared<const NasSite>();
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> sentBytes{0};
};

// Built once and never destroyed: detached connection threads may still count bytes while the process ends.
NasState& State() {
  static NasState* state = new NasState();
  return *state;
}

struct AllowedIps {
  std::mutex mutex;
  std::vector<std::string> ips;
};

AllowedIps& Allowed() {
  static AllowedIps* allowed = new AllowedIps();
  return *allowed;
}

std::shared_ptr<const NasSite> CurrentSite() {
  NasState& s = State();
  std::lock_guard<std::mutex> lock(s.siteMutex);
  return s.site;
}

void SetSocketTimeouts(int fd, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One receive that waits no later than the steady-clock deadline; interruptions are retried. Returns the byte
// count, or 0 when the deadline passed, the peer closed or the receive failed.
ssize_t RecvBefore(int fd, int64_t deadline, char* buf, size_t size) {
  for (;;) {
    int64_t left = deadline - static_cast<int64_t>(SteadyMs());
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

// Half-closes the connection and discards what the client still sends, for a bounded time, before closing:
// closing a socket with unread input resets the connection, which can destroy an answer the client has not read
// yet (the refusal sent before reading anything, or an answer to a request with a body).
void LingerClose(int fd) {
  shutdown(fd, SHUT_WR);
  int64_t deadline = static_cast<int64_t>(SteadyMs()) + kNasLingerMs;
  size_t drained = 0;
  char buf[4096];
  while (drained < kNasLingerBytes) {
    ssize_t n = RecvBefore(fd, deadline, buf, sizeof buf);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close(fd);
}

// Receives the request head in 4096-byte steps until a blank line, 16384 bytes, the end of the input, or the
// head's deadline.
std::string ReadRequestHead(int fd) {
  std::string head;
  int64_t deadline = static_cast<int64_t>(SteadyMs()) + kNasHeadDeadlineMs;
  char buf[kNasHeadStepBytes];
  while (head.size() < kNasHeadCapBytes) {
    ssize_t n = RecvBefore(fd, deadline, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) break;
  }
  return head;
}

std::string LowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of the first header line of that (lower-case) name, blanks around it trimmed; false without one.
bool HeaderValue(const std::string& lowerHead, const std::string& name, std::string* value) {
  size_t lineStart = lowerHead.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    size_t lineEnd = lowerHead.find("\r\n", lineStart);
    if (lineEnd == lineStart) return false;  // the blank line ends the head
    std::string line = lowerHead.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd - lineStart);
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      size_t from = line.find_first_not_of(" \t", name.size() + 1);
      size_t to = line.find_last_not_of(" \t");
      *value = from == std::string::npos ? std::string() : line.substr(from, to - from + 1);
      return true;
    }
    lineStart = lineEnd;
  }
  return false;
}

// The host part of a Host value: "[v6]" or "name" with an optional ":port"; empty when the port part is no number.
std::string HostPart(const std::string& hostValue) {
  std::string host = hostValue;
  std::string rest;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return std::string();
    rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    rest = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() > 6) return std::string();
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::string();
    }
  }
  return host;
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return LowerAscii(name);
}

}  // namespace

bool IsAcceptedHost(const std::string& hostValue) {
  std::string host = LowerAscii(HostPart(hostValue));
  if (host.empty()) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    struct in6_addr a6;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
  }
  struct in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  if (host.back() == '.') host.pop_back();
  // A name cannot be rebound to this machine when it is the machine's own or the loopback name.
  if (host == "localhost") return true;
  std::string own = MachineName();
  if (own.empty()) return false;
  if (host == own) return true;
  size_t dot = own.find('.');
  return dot != std::string::npos && host == own.substr(0, dot);
}

bool IsSameSiteStop(const std::string& lowerHead) {
  std::string fetchSite, origin, host;
  const bool hasFetchSite = HeaderValue(lowerHead, "sec-fetch-site", &fetchSite);
  const bool hasOrigin = HeaderValue(lowerHead, "origin", &origin);
  if (hasFetchSite && fetchSite != "same-origin") return false;
  if (hasOrigin && !(HeaderValue(lowerHead, "host", &host) && !host.empty() && origin == "http://" + host)) {
    return false;
  }
  // The page's own request carries one of the two signs; a browser without fetch metadata sends neither with an
  // image or a plain link, which must not stop the server.
  return hasFetchSite || hasOrigin;
}

bool NeedsHostHeader(const std::string& requestLine) {
  // "GET target HTTP/x.y": from HTTP/1.1 on a request names its host; HTTP/1.0 and older may leave it out.
  const size_t space = requestLine.rfind(' ');
  if (space == std::string::npos || space < 4) return false;
  const std::string version = requestLine.substr(space + 1);
  if (version.size() < 8 || version.compare(0, 5, "HTTP/") != 0) return false;
  return !(version == "HTTP/1.0" || version == "HTTP/0.9");
}

namespace {

void ServeConnection(int fd, std::shared_ptr<NasRun> run) {
  bool stopRequested = false;
  HandleNasRequest(fd, *run->site, &stopRequested);
  // The answer has gone out; only now is the run asked to end.
  if (stopRequested) run->stop.store(true);
  LingerClose(fd);
}

void NasAcceptLoop(std::shared_ptr<NasRun> run) {
  int listenFd;
  {
    std::lock_guard<std::mutex> lock(run->listenMutex);
    listenFd = run->listenFd;
  }
  while (!run->stop.load()) {
    struct pollfd p = {listenFd, POLLIN, 0};
    int r = poll(&p, 1, kNasAcceptWaitMs);
    if (r <= 0) continue;
    if (run->stop.load()) break;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory the pending connection stays queued and the socket stays readable: pause
      // instead of spinning on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    SetSocketTimeouts(fd, kNasSocketTimeoutMs);
    try {
      std::thread(ServeConnection, fd, run).detach();
    } catch (const std::system_error&) {
      close(fd);  // no thread for it: the client sees the connection closed
    }
  }
  std::lock_guard<std::mutex> lock(run->listenMutex);
  if (run->listenFd >= 0) {
    close(run->listenFd);
    run->listenFd = -1;
    State().running.store(false);
  }
}

// Ends the current run: stop flag, wake the loop, join it, then close the socket. Under stateMutex.
void StopRunLocked(NasState& s) {
  if (s.run) {
    s.run->stop.store(true);
    std::lock_guard<std::mutex> lock(s.run->listenMutex);
    if (s.run->listenFd >= 0) shutdown(s.run->listenFd, SHUT_RDWR);
  }
  if (s.acceptThread.joinable()) s.acceptThread.join();
  if (s.run) {
    std::lock_guard<std::mutex> lock(s.run->listenMutex);
    if (s.run->listenFd >= 0) {
      close(s.run->listenFd);
      s.run->listenFd = -1;
    }
  }
  s.run.reset();
  s.running.store(false);
}

}  // namespace

bool StartNas(const NasConfig& config, std::string& error) {
  NasState& s = State();
  std::lock_guard<std::mutex> lock(s.stateMutex);
  if (s.running.load()) {
    std::shared_ptr<const NasSite> site = CurrentSite();
    // A run that was already asked to stop is not kept: it would end a moment after this call said it runs.
    if (s.run && !s.run->stop.load() && site->root == config.root && site->port == config.port) return true;
    StopRunLocked(s);
  } else if (s.acceptThread.joinable()) {
    StopRunLocked(s);  // the run ended itself through "/ctl/stop": join it
  }

  if (config.root.empty()) {
    error = "NAS 根目录为空";
    return false;
  }
  mkdir(config.root.c_str(), 0755);
  struct stat st;
  if (stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "NAS 根目录不存在：" + config.root;
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "创建 NAS 监听套接字失败";
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.port);
  bool bound = inet_pton(AF_INET, config.bindAddress.c_str(), &addr.sin_addr) == 1 &&
               bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, SOMAXCONN) == 0;
  socklen_t len = sizeof addr;
  if (!bound || getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    close(fd);
    error = "NAS 端口 " + std::to_string(config.port) + " 被占用或监听失败";
    return false;
  }

  auto site = std::make_shared<NasSite>();
  site->root = config.root;
  site->templateLabel = config.templateLabel;
  site->name = config.name;
  site->networkId = config.networkId;
  site->port = ntohs(addr.sin_port);
  {
    std::lock_guard<std::mutex> siteLock(s.siteMutex);
    s.site = site;
  }
  auto run = std::make_shared<NasRun>();
  run->site = site;
  run->listenFd = fd;
  s.running.store(true);
  try {
    s.acceptThread = std::thread(NasAcceptLoop, run);
  } catch (const std::system_error&) {
    close(fd);
    s.running.store(false);
    error = "创建 NAS 监听套接字失败";
    return false;
  }
  s.run = run;
  EngineLog(Info, "NAS：已启动，根目录 %s，端口 %u，模板 %s", site->root.c_str(), static_cast<unsigned>(site->port),
            site->templateLabel.c_str());
  return true;
}

void StopNas() {
  NasState& s = State();
  std::lock_guard<std::mutex> lock(s.stateMutex);
  if (s.running.load()) {
    StopRunLocked(s);
    EngineLog(Info, "NAS：已停止");
  } else if (s.acceptThread.joinable()) {
    StopRunLocked(s);
  }
}

bool IsNasRunning() { return State().running.load(); }

void SetNasAllowedIps(const std::vector<std::string>& ips) {
  AllowedIps& a = Allowed();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.ips = ips;
}

JsonValue MakeNasStatusJson() {
  NasState& s = State();
  std::shared_ptr<const NasSite> site = CurrentSite();
  JsonValue doc = JsonValue::MakeObject();
  doc.SetBool("running", s.running.load());
  doc.SetString("root", site->root);
  doc.SetString("template", site->templateLabel);
  doc.SetString("name", site->name);
  doc.SetString("networkId", site->networkId);
  doc.SetNumber("port", static_cast<int32_t>(site->port));
  doc.SetNumber("hits", static_cast<int64_t>(s.hits.load()));
  doc.SetNumber("sentBytes", static_cast<int64_t>(s.sentBytes.load()));
  struct statvfs vfs;
  if (!site->root.empty() && statvfs(site->root.c_str(), &vfs) == 0) {
    doc.SetNumber("diskFree", static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize));
    doc.SetNumber("diskTotal", static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize));
  }
  return doc;
}

bool IsLocalAddress(const std::string& address) {
  if (address.empty()) return false;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && address == text) found = true;
  }
  freeifaddrs(list);
  return found;
}

bool IsAllowedClient(const std::string& client) {
  if (client == "127.0.0.1" || client == "::1") return true;
  if (IsLocalAddress(client)) return true;
  if (client.empty()) return false;  // an unknown peer never matches a stray empty entry of the list
  AllowedIps& a = Allowed();
  std::lock_guard<std::mutex> lock(a.mutex);
  for (const std::string& ip : a.ips) {
    if (ip == client) return true;
  }
  return false;
}

void HandleNasRequest(int socket, const NasSite& site, bool* stopRequested) {
  std::string client;
  struct sockaddr_in peer = {};
  socklen_t len = sizeof peer;
  if (getpeername(socket, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) client = text;
  }
  if (!IsAllowedClient(client)) {
    SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "这台 NAS 只对Quelmora网络内的成员开放");
    return;
  }
  std::string head = ReadRequestHead(socket);
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.compare(0, 4, "GET ") != 0) {
    SendHttpResponse(socket, 405, "Method Not Allowed", "text/plain; charset=utf-8", "只支持 GET");
    return;
  }
  size_t blank = line.find(' ', 4);
  std::string target = line.substr(4, blank == std::string::npos ? std::string::npos : blank - 4);
  size_t mark = target.find('?');
  std::string path = target.substr(0, mark);
  std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  std::string param = QueryParam(query, "path");
  std::string lowerHead = LowerAscii(head);
  std::string host;
  const bool hasHost = HeaderValue(lowerHead, "host", &host);
  if (!hasHost && NeedsHostHeader(line)) {
    SendHttpResponse(socket, 400, "Bad Request", "text/plain; charset=utf-8", "请求缺少 Host 头");
    return;
  }
  if (hasHost && !IsAcceptedHost(host)) {
    SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "请用 IP 地址或本机名访问这台 NAS");
    return;
  }

  if (path == "/" || path == "/index.html") {
    SendHttpResponse(socket, 200, "OK", "text/html; charset=utf-8", RenderNasPage(site));
  } else if (path == "/ctl/stop") {
    bool local = client == "127.0.0.1" || client == "::1" || IsLocalAddress(client);
    if (local && !IsSameSiteStop(lowerHead)) {
      SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "停止请求来自别的网站，已拒绝");
    } else if (local) {
      SendHttpResponse(socket, 200, "OK", "text/plain; charset=utf-8",
                       "NAS 已停止。需要再开，点主界面的「NAS 服务」就行。");
      if (stopRequested) *stopRequested = true;
    } else {
      SendHttpResponse(socket, 403, "Forbidden", "text/plain; charset=utf-8", "只有运行 NAS 的本机才能停止服务");
    }
  } else if (path == "/net") {
    ServeListing(socket, site, param);
  } else if (path == "/raw") {
    ServeFile(socket, site, param, lowerHead, false);
  } else if (path == "/dl") {
    ServeFile(socket, site, param, lowerHead, true);
  } else if (path == "/favicon.ico") {
    SendHttpResponse(socket, 204, "No Content", "text/plain", std::string());
  } else {
    SendHttpResponse(socket, 404, "Not Found", "text/plain; charset=utf-8", "没有这个地址");
  }
}

void AddNasSentBytes(uint64_t bytes) { State().sentBytes.fetch_add(bytes); }
void AddNasHit() { State().hits.fetch_add(1); }

}  // namespace qm
