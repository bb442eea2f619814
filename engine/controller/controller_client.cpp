// Controller requests on libcurl: one easy handle per request, certificate checks on, no connection reuse.
#include "engine/controller/controller_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "engine/base/clock.h"
#include "engine/controller/controller_constants.h"

namespace qm {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// atoi's reading of a port: leading blanks, an optional sign, then digits up to the first other byte.
int32_t AtoiPort(const std::string& text) {
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}

bool HasHeaderBreaker(const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// The request line must stay one line with three words: no controls, no blanks in method or target.
bool IsPlainToken(const std::string& text) {
  if (text.empty()) return false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Every socket libcurl opens is close-on-exec, so a child started meanwhile inherits none.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Scheme, host and port of a URL, the port filled in from the scheme; empty when it does not parse.
std::string OriginOf(CURLU* url) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

// A request whose body carries the token follows redirects only within its own origin: a 307 or 308 elsewhere
// would post the token to whoever the Location names.
struct RedirectGuard {
  CURL* easy = nullptr;
  std::string origin;
  bool guarded = false;
  bool refused = false;
};

int CheckRedirectOrigin(void* user, char*, char*, int, int) {
  auto* g = static_cast<RedirectGuard*>(user);
  if (!g->guarded) return CURL_PREREQFUNC_OK;
  char* effective = nullptr;
  if (curl_easy_getinfo(g->easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) {
    g->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  CURLU* u = curl_url();
  std::string origin;
  if (u && curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK) origin = OriginOf(u);
  curl_url_cleanup(u);
  if (!origin.empty() && origin == g->origin) return CURL_PREREQFUNC_OK;
  g->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The send and receive limits are idle limits per operation: no byte moving for that long
// fails the request. libcurl calls this at least once a second, so the limits hold to about a second.
struct StallWatch {
  CURL* easy = nullptr;
  bool secure = false;
  curl_off_t uploadSize = 0;
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  uint64_t lastMoveMs = 0;
  bool stalledSending = false;
  bool stalledReceiving = false;
};

int WatchStall(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto* w = static_cast<StallWatch*>(user);
  uint64_t now = SteadyMs();
  curl_off_t connectUs = 0;
  curl_off_t tlsUs = 0;
  curl_easy_getinfo(w->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(w->easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
  bool connected = connectUs > 0 && (!w->secure || tlsUs > 0);
  if (!connected || downNow != w->lastDown || upNow != w->lastUp || w->lastMoveMs == 0) {
    // Until the connection stands, the connect limit applies; any byte moving restarts the idle clock.
    w->lastDown = downNow;
    w->lastUp = upNow;
    w->lastMoveMs = now;
    return 0;
  }
  bool sending = upNow < w->uploadSize;
  uint64_t limit = static_cast<uint64_t>(sending ? kControllerSendTimeoutMs : kControllerReceiveTimeoutMs);
  if (now - w->lastMoveMs < limit) return 0;
  (sending ? w->stalledSending : w->stalledReceiving) = true;
  return 1;  // aborts the transfer
}

struct BodySink {
  std::string data;
  bool capped = false;
};

size_t CollectBody(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  sink->data.append(ptr, n);
  if (sink->data.size() > kControllerBodyCapBytes) {
    sink->capped = true;
    return 0;  // stops the transfer; the piece that crossed the cap stays
  }
  return n;
}

ControllerResult Failure(const char* text) {
  ControllerResult r;
  r.error = text;
  return r;
}

// Transport failure text for a request that produced no HTTP status. Name resolution, connect and TLS failures
// surface while sending; a dead or silent server after the request went out is a receive failure.
const char* TransportText(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
      return kErrConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? kErrReceive : kErrSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WRITE_ERROR:
      return kErrReceive;
    default:
      return kErrSend;
  }
}

class CurlHandles {
 public:
  ~CurlHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
  }
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
};

bool AddHeader(CurlHandles& h, const std::string& line) {
  curl_slist* next = curl_slist_append(h.headers, line.c_str());
  if (!next) return false;
  h.headers = next;
  return true;
}

}  // namespace

ControllerUrl ParseControllerUrl(const std::string& text) {
  ControllerUrl url;
  std::string rest;
  if (text.size() > 7 && text.compare(0, 8, "https://") == 0) {
    url.secure = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (text.size() > 6 && text.compare(0, 7, "http://") == 0) {
    url.secure = false;
    url.port = 80;
    rest = text.substr(7);
  } else {
    return url;  // secure, 443, empty host and path, invalid
  }
  std::string hostPart;
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    hostPart = rest;
    url.path = "/";
  } else {
    hostPart = rest.substr(0, slash);
    url.path = rest.substr(slash);
  }
  size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    url.host = hostPart.substr(0, colon);
    url.port = AtoiPort(hostPart.substr(colon + 1));
  } else {
    url.host = hostPart;
  }
  url.valid = !url.host.empty();
  return url;
}

ControllerResult ControllerRequest(const ControllerSettings& settings, const std::string& method,
                                   const std::string& path, const std::string& body) {
  if (settings.url.empty()) return Failure(kErrUrlNotSet);
  ControllerUrl base = ParseControllerUrl(settings.url);
  if (!base.valid) return Failure(kErrInvalidUrl);
  if (HasHeaderBreaker(settings.token) || HasHeaderBreaker(settings.nodeAddress)) return Failure(kErrHeaderValue);

  GlobalInitOnce();
  CurlHandles h;
  h.easy = curl_easy_init();
  h.url = curl_url();
  if (!h.easy || !h.url) return Failure(kErrSessionOpen);

  // Host and port: the parts are set one by one, so nothing in the host text can add a user, port or path.
  if (base.port < 0 || base.port > 65535) return Failure(kErrConnect);
  if (curl_url_set(h.url, CURLUPART_SCHEME, base.secure ? "https" : "http", 0) != CURLUE_OK ||
      curl_url_set(h.url, CURLUPART_HOST, base.host.c_str(), 0) != CURLUE_OK) {
    return Failure(kErrConnect);
  }
  if (base.port != 0 && curl_url_set(h.url, CURLUPART_PORT, std::to_string(base.port).c_str(), 0) != CURLUE_OK) {
    return Failure(kErrConnect);
  }

  // Request path: a full URL contributes only its path; otherwise the base path without one trailing "/" plus
  // the given path.
  std::string target;
  if (path.compare(0, 4, "http") == 0) {
    target = ParseControllerUrl(path).path;
  } else {
    std::string prefix = base.path;
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    target = prefix + path;
  }
  if (target.empty()) target = "/";
  if (!IsPlainToken(method) || !IsPlainToken(target)) return Failure(kErrOpenRequest);
  std::string targetPath = target;
  std::string query;
  size_t q = target.find('?');
  if (q != std::string::npos) {
    targetPath = target.substr(0, q);
    query = target.substr(q + 1);
    if (targetPath.empty()) targetPath = "/";
  }
  if (curl_url_set(h.url, CURLUPART_PATH, targetPath.c_str(), 0) != CURLUE_OK ||
      (!query.empty() && curl_url_set(h.url, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)) {
    return Failure(kErrOpenRequest);
  }

  bool headersOk = AddHeader(h, "Content-Type: application/json") && AddHeader(h, "Accept: application/json");
  if (headersOk && !settings.token.empty()) headersOk = AddHeader(h, "Authorization: Bearer " + settings.token);
  if (headersOk && !settings.nodeAddress.empty()) headersOk = AddHeader(h, "X-QM-Node: " + settings.nodeAddress);
  // libcurl would otherwise hold large bodies back for a "100 Continue" that controllers need not send.
  if (headersOk) headersOk = AddHeader(h, "Expect:");
  if (!headersOk) return Failure(kErrOpenRequest);

  BodySink sink;
  CURL* e = h.easy;
  bool setOk = true;
  auto opt = [&setOk](CURLcode rc) { setOk = setOk && rc == CURLE_OK; };
  opt(curl_easy_setopt(e, CURLOPT_CURLU, h.url));
  opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(e, CURLOPT_USERAGENT, kControllerAgent));
  opt(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  opt(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.caFile.empty()) opt(curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str()));
  opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kControllerResolveTimeoutMs + kControllerConnectTimeoutMs));
  opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kControllerTotalTimeoutMs));
  StallWatch watch;
  watch.easy = e;
  watch.secure = base.secure;
  watch.uploadSize = static_cast<curl_off_t>(body.size());
  opt(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, WatchStall));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &watch));
  // Redirects are followed; an https request never follows to plain http. libcurl sends the Authorization
  // header only to the host and port that it was meant for, so a redirect elsewhere does not carry the token.
  opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  opt(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kControllerMaxRedirects));
  opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, base.secure ? "https" : "http,https"));
  RedirectGuard guard;
  guard.easy = e;
  guard.origin = OriginOf(h.url);
  guard.guarded = !settings.token.empty() && body.find(settings.token) != std::string::npos;
  opt(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, CheckRedirectOrigin));
  opt(curl_easy_setopt(e, CURLOPT_PREREQDATA, &guard));
  opt(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket));
  opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers));
  opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody));
  opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));
  if (method == "GET") {
    opt(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    if (method == "POST") {
      opt(curl_easy_setopt(e, CURLOPT_POST, 1L));
    } else {
      opt(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }
    if (method == "POST" || !body.empty()) {
      opt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
      opt(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()));
    }
  }
  if (!setOk) return Failure(kErrOpenRequest);

  CURLcode rc = curl_easy_perform(e);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);

  ControllerResult result;
  if (code <= 0) {
    curl_off_t connectUs = 0;
    curl_off_t tlsUs = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    bool connected = connectUs > 0 && (!base.secure || tlsUs > 0);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Failure(watch.stalledSending ? kErrSend : kErrReceive);
    return Failure(TransportText(rc, connected));
  }
  // A status arrived. A redirect that could not be followed to its end fails the request, except one refused
  // for its scheme or for leaving the origin with the token, which is handed back as it came; a body that broke
  // off after the status keeps what arrived.
  if (code >= 300 && code < 400 && rc != CURLE_OK && rc != CURLE_UNSUPPORTED_PROTOCOL && !guard.refused) {
    return Failure(kErrReceive);
  }

  result.status = static_cast<int32_t>(code);
  result.ok = code >= 200 && code <= 299;
  if (!sink.data.empty()) ParseJson(sink.data, result.body);  // a body that does not parse leaves Null or partial
  if (!result.ok) {
    const JsonValue& message = result.body.Get("message");
    if (message.kind == JsonKind::String && !message.text.empty()) {
      result.error = message.text;
    } else {
      result.error = "HTTP " + std::to_string(result.status);
    }
  }
  return result;
}

ControllerResult ControllerPostJson(const ControllerSettings& settings, const std::string& path,
                                    const JsonValue& body) {
  return ControllerRequest(settings, "POST", path, body.Dump());
}

ControllerResult ControllerGet(const ControllerSettings& settings, const std::string& path) {
  return ControllerRequest(settings, "GET", path, std::string());
}

}  // namespace qm
