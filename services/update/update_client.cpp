// The updater's https GET on libcurl, the package download with its checks and the streaming file hash.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/node_address.h"
#include "services/update/update_client.h"

namespace qm {
namespace {

void CurlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The decimal number at the start of the text, as the system's string-to-int reads it (0 for none).
int32_t LeadingNumber(const std::string& text) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}

uint64_t SteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// How a GET ended.
enum class GetEnd {
  Failed,    // no usable answer: `error` says why
  Complete,  // a 2xx answer and its whole body
  BodyCut,   // a 2xx answer whose body broke off, stalled or was refused by the sink
};

struct Transfer {
  CURL* easy = nullptr;
  std::function<bool(const char*, size_t)> sink;
  uint32_t receiveTimeoutMs = 0;
  const std::atomic<bool>* cancel = nullptr;
  long status = 0;
  bool answered = false;  // a 2xx status was seen before any body byte
  bool refused = false;   // a status outside 2xx came with a body
  bool sinkStopped = false;
  bool stalled = false;
  curl_off_t lastDown = -1;
  uint64_t lastMoveMs = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->answered) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) {
      t->refused = true;
      return 0;
    }
    t->answered = true;
  }
  if (t->cancel && t->cancel->load()) return 0;
  if (n > 0 && !t->sink(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

// The idle limit: once connected (TLS included), no byte arriving for the receive limit fails the transfer; any
// byte restarts the clock. libcurl's own connect limit covers resolution, connecting and TLS. libcurl calls this
// about once a second even while nothing moves, so a cancel is seen within that.
int OnProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  uint64_t now = SteadyMs();
  curl_off_t connectUs = 0;
  curl_off_t tlsUs = 0;
  curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
  if (connectUs <= 0 || tlsUs <= 0 || downNow != t->lastDown || t->lastMoveMs == 0) {
    t->lastDown = downNow;
    t->lastMoveMs = now;
    return 0;
  }
  if (now - t->lastMoveMs < t->receiveTimeoutMs) return 0;
  t->stalled = true;
  return 1;
}

struct EasyHandles {
  ~EasyHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
  }
  CURL* easy = nullptr;
  CURLU* url = nullptr;
};

std::string StatusText(long status) { return std::string(kErrUpdateHttpStatusPrefix) + std::to_string(status); }

// One https GET whose body goes to the sink. Redirects are followed to https only, at most 10 times.
GetEnd HttpsGet(const std::string& url, const UpdateHttpOptions& options,
                std::function<bool(const char*, size_t)> sink, std::string& error) {
  UrlParts parts = SplitUrl(url);
  if (!parts.valid) {
    error = kErrUpdateBadUrl;
    return GetEnd::Failed;
  }
  if (!parts.secure) {
    error = kErrUpdateNotHttps;
    return GetEnd::Failed;
  }
  CurlInitOnce();
  EasyHandles h;
  h.easy = curl_easy_init();
  h.url = curl_url();
  if (!h.easy || !h.url) {
    error = kErrUpdateInit;
    return GetEnd::Failed;
  }
  // Scheme, host and port are set one by one, so nothing in the host text can add a user, a port or a path.
  // Port 0 is the scheme's default, as the system's own client reads it.
  if (parts.port < 0 || parts.port > 65535 || curl_url_set(h.url, CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(h.url, CURLUPART_HOST, parts.host.c_str(), 0) != CURLUE_OK ||
      (parts.port != 0 &&
       curl_url_set(h.url, CURLUPART_PORT, std::to_string(parts.port).c_str(), 0) != CURLUE_OK)) {
    error = kErrUpdateConnect;
    return GetEnd::Failed;
  }
  std::string path = parts.path;
  std::string query;
  size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.erase(q);
  }
  for (char ch : parts.path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {  // the request line must stay one line of three words
      error = kErrUpdateOpenRequest;
      return GetEnd::Failed;
    }
  }
  if (curl_url_set(h.url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      (!query.empty() && curl_url_set(h.url, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)) {
    error = kErrUpdateOpenRequest;
    return GetEnd::Failed;
  }

  Transfer t;
  t.easy = h.easy;
  t.sink = std::move(sink);
  t.receiveTimeoutMs = options.receiveTimeoutMs;
  t.cancel = options.cancel.get();
  CURL* e = h.easy;
  bool setOk = true;
  auto opt = [&setOk](CURLcode rc) { setOk = setOk && rc == CURLE_OK; };
  opt(curl_easy_setopt(e, CURLOPT_CURLU, h.url));
  opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(e, CURLOPT_USERAGENT, kUpdateAgent));
  opt(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  opt(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kUpdateMaxRedirects));
  opt(curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.caFile.empty()) opt(curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str()));
  opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(kUpdateResolveTimeoutMs + kUpdateConnectTimeoutMs)));
  opt(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
  opt(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket));
  opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody));
  opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  if (!setOk) {
    error = kErrUpdateOpenRequest;
    return GetEnd::Failed;
  }

  CURLcode rc = curl_easy_perform(e);
  if (t.refused) {
    error = StatusText(t.status);
    return GetEnd::Failed;
  }
  if (!t.answered) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
    bool success = t.status >= 200 && t.status <= 299;
    if (t.status > 0 && !success) {
      // Also a redirect that could not be followed (to http, or past the tenth).
      error = StatusText(t.status);
      return GetEnd::Failed;
    }
    if (!success) {
      error = kErrUpdateRequest;
      return GetEnd::Failed;
    }
    t.answered = true;  // a 2xx answer with no body byte
  }
  return rc == CURLE_OK ? GetEnd::Complete : GetEnd::BodyCut;
}

// The file under its temporary name until both checks pass.
class PartFile {
 public:
  explicit PartFile(const std::string& target) : target_(target) {}
  ~PartFile() { Discard(); }
  bool Create() {
    std::vector<char> name(target_.begin(), target_.end());
    const char suffix[] = ".part-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminator
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    path_.assign(name.data());
    return true;
  }
  bool created() const { return fd_ >= 0 || !path_.empty(); }
  bool Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return true;
    bool synced = fsync(fd) == 0;
    bool closed = ::close(fd) == 0;
    return synced && closed;
  }
  const std::string& path() const { return path_; }
  bool Commit() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) return false;
    path_.clear();
    return true;
  }
  // Removes the temporary file and whatever stood under the target's name: a failed download leaves nothing
  // there that a later step could take for the package.
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  void DiscardTarget() {
    Discard();
    ::unlink(target_.c_str());
  }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
};

std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  std::string rest;
  if (url.compare(0, 8, "https://") == 0) {
    rest = url.substr(8);
  } else if (url.compare(0, 7, "http://") == 0) {
    parts.secure = false;
    parts.port = 80;
    rest = url.substr(7);
  } else {
    return parts;  // secure, 443, empty host and path, not valid
  }
  std::string hostPart;
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    hostPart = rest;
    parts.path = "/";
  } else {
    hostPart = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    parts.port = LeadingNumber(hostPart.substr(colon + 1));
    hostPart.erase(colon);
  }
  parts.host = hostPart;
  parts.valid = !parts.host.empty();
  return parts;
}

bool ReadHttpBody(const std::string& url, std::string& body, std::string& error, const UpdateHttpOptions& options) {
  body.clear();
  error.clear();
  auto collect = [&body](const char* data, size_t n) {
    body.append(data, n);
    return body.size() <= kManifestBodyCapBytes;  // past the cap reading stops; what arrived is kept
  };
  if (HttpsGet(url, options, collect, error) == GetEnd::Failed) {
    body.clear();
    return false;
  }
  return !body.empty();
}

std::string UrlEncodeQuery(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool DownloadPackage(const std::string& url, const std::string& targetPath, const std::string& expectedSha256,
                     int64_t expectedSize, std::string& error, const UpdateHttpOptions& options) {
  error.clear();
  PartFile file(targetPath);
  int64_t total = 0;
  std::string bodyError;
  // The file is made once the answer is known to be a 2xx, so a refused request leaves nothing behind.
  auto store = [&](const char* data, size_t n) {
    if (!file.created() && !file.Create()) {
      bodyError = kErrUpdateTempFile;
      return false;
    }
    if (!file.Write(data, n)) {
      bodyError = kErrUpdateWrite;
      return false;
    }
    total += static_cast<int64_t>(n);
    if (total > kPackageSizeCapBytes) {
      bodyError = kErrUpdateTooLarge;
      return false;
    }
    return true;
  };
  GetEnd end = HttpsGet(url, options, store, error);
  if (end == GetEnd::Failed) {
    file.Discard();
    return false;
  }
  if (end == GetEnd::BodyCut) {
    error = bodyError.empty() ? kErrUpdateInterrupted : bodyError;
    file.DiscardTarget();
    return false;
  }
  if (!file.created() && !file.Create()) {  // a complete, empty body
    error = kErrUpdateTempFile;
    return false;
  }
  if (!file.Close()) {
    error = kErrUpdateWrite;
    file.DiscardTarget();
    return false;
  }
  if (expectedSize >= 1 && expectedSize != total) {
    error = "安装包大小不符（期望 " + std::to_string(expectedSize) + "，实际 " + std::to_string(total) + "）";
    file.DiscardTarget();
    return false;
  }
  if (!expectedSha256.empty()) {
    std::string hex;
    if (!FileSha256Hex(file.path(), hex)) {
      error = kErrUpdateHashFailed;
      file.DiscardTarget();
      return false;
    }
    if (ToLower(expectedSha256) != hex) {
      error = kErrUpdateHashMismatch;
      file.DiscardTarget();
      return false;
    }
  }
  if (!file.Commit()) {
    error = kErrUpdateWrite;
    file.DiscardTarget();
    return false;
  }
  return true;
}

bool FileSha256Hex(const std::string& path, std::string& hex) {
  hex.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> block(kHashBlockBytes);
  while (ok) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  uint8_t digest[32];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != sizeof digest) return false;
  hex = HexEncode(digest, sizeof digest);
  return true;
}

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

bool IsSafeVersionText(const std::string& text) {
  if (text.empty() || text.size() > kMaxVersionTextBytes || text == "." || text == "..") return false;
  for (char c : text) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace qm
