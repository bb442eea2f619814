// The test HTTP server: an accept thread and one tracked thread per connection, every wait bounded and woken by
// the stop eventfd, TLS through a socket BIO of our own so that every send carries MSG_NOSIGNAL.
#include "tests/support/controller/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qmtest {
namespace {

// Serve tests this before each further read, so the buffer can pass it by up to one read of 16384
// bytes.
constexpr size_t kMaxHeadBytes = 65536;
// 16 MiB, or 16777216 bytes, compared with the announced Content-Length before any more of the
// body is read.
constexpr size_t kMaxBodyBytes = 16u << 20;
constexpr int kIoTimeoutMs = 10000;  // a peer that moves nothing for this long is dropped

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  // A blank string must leave here, because substr with npos as its start would throw.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A status without an entry still gives a valid status line; 304, for example, goes out as "304
// Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Socket BIO whose writes use MSG_NOSIGNAL: a client that hangs up must not raise SIGPIPE in the test process.
int BioWrite(BIO* b, const char* data, int n) {
  // StartTls stores the descriptor itself in the BIO's data pointer, so there is no allocation
  // behind it to free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0) {
    // The retry flag is what makes SSL_get_error report WANT_WRITE, which WaitFor turns into a
    // poll. Without it a full socket buffer would look like a fatal error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(r);
}

// Mirrors BioWrite for recv. End of stream returns 0 with no retry flag set, so a TLS peer that
// hangs up without close_notify ends in ReadSome's -1 rather than 0.
int BioRead(BIO* b, char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = recv(fd, data, static_cast<size_t>(n), 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(r);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure, so flush has to
// report success even though nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // The static is initialised once even when several connection threads arrive together, and the
  // method table then lives until the process ends.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm-test-socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// One connection's byte stream, plain or TLS, on a non-blocking socket.
class Channel {
 public:
  // Borrows both descriptors and closes neither: the connection's is closed in ReapFinished, the
  // eventfd in Stop.
  Channel(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  ~Channel() {
    if (ssl_) SSL_free(ssl_);
  }

  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    BIO* bio = ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // The same BIO serves both directions and now belongs to ssl_, so SSL_free in the destructor
    // releases it too.
    SSL_set_bio(ssl_, bio, bio);
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, r))) {
        // The error queue belongs to the thread and SSL_get_error consults it, so leftovers could
        // distort the result of a later call.
        ERR_clear_error();
        return false;
      }
    }
  }

  // >0 bytes read, 0 end of stream, -1 failure, time-out or stop.
  int ReadSome(char* buf, int cap) {
    for (;;) {
      if (ssl_) {
        int r = SSL_read(ssl_, buf, cap);
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        // The peer sent close_notify, which is the TLS form of an orderly end of stream.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (!WaitFor(e)) {
          ERR_clear_error();
          return -1;
        }
      } else {
        ssize_t r = recv(fd_, buf, static_cast<size_t>(cap), 0);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        // EINTR also lands here; the poll then returns as soon as data is there, and the loop
        // tries again.
        if (!Wait(POLLIN)) return -1;
      }
    }
  }

  bool WriteAll(const char* data, size_t n) {
    while (n > 0) {
      // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB. After a
      // wait, data and n are unchanged, so the retry passes the same arguments, as OpenSSL demands
      // by default.
      int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
      if (ssl_) {
        int r = SSL_write(ssl_, data, chunk);
        if (r > 0) {
          data += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        if (!WaitFor(SSL_get_error(ssl_, r))) {
          ERR_clear_error();
          return false;
        }
      } else {
        ssize_t r = send(fd_, data, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (r > 0) {
          data += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!Wait(POLLOUT)) return false;
      }
    }
    return true;
  }

  void Close() {
    if (ssl_) {
      // Called once, so it sends our close_notify without waiting for the peer's.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    // Only ends the traffic; the descriptor number stays taken until ReapFinished closes it, so it
    // cannot be reused while this thread still holds it.
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Either direction can be wanted by any TLS call, since a handshake both reads and writes. Every
  // other error is final and gives false.
  bool WaitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) return Wait(POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT);
    return false;
  }
  bool Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r;
    do {
      // An interrupted poll starts again with the full time-out.
      r = poll(fds, 2, kIoTimeoutMs);
    } while (r < 0 && errno == EINTR);
    // Stop wins even when the socket is ready as well. Nobody reads the eventfd, so it stays
    // readable and wakes every waiting thread, not just one.
    if (r <= 0 || (fds[1].revents & POLLIN)) return false;
    // Hang-up and error count as ready, so that the next recv or send reports what happened.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }

  int fd_;
  int wakeFd_;
  SSL* ssl_ = nullptr;
};

// Expects the head with the CRLF of its last line still attached, so the first find succeeds. For
// "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target "/a?b=1", the path "/a"
// and the query "b=1".
bool ParseHead(const std::string& head, HttpRequest& req) {
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t s1 = line.find(' ');
  // Without the check, npos + 1 would wrap to 0 and the search would start again from the
  // beginning.
  size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  if (req.method.empty() || req.target.empty() || req.version.compare(0, 5, "HTTP/") != 0) return false;
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    // A line without a colon or with an empty name fails the whole request, which Serve answers
    // with 400.
    if (colon == std::string::npos || colon == 0) return false;
    req.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
  }
  return true;
}

// The length is a parameter so that Truncated and StallInBody can announce the whole body while
// sending half. 204 and 304 carry neither a type nor a length.
std::string HeadOf(const HttpReply& reply, size_t contentLength) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  if (!reply.contentType.empty() && !(reply.status == 204 || reply.status == 304)) {
    head += "Content-Type: " + reply.contentType + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.status != 204 && reply.status != 304) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

// An absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (EqualsNoCase(h.first, name)) return true;
  }
  return false;
}

// Stop returns at once if the server never started or has already stopped.
TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url() const {
  return std::string(options_.https ? "https://" : "http://") + options_.bindAddress + ":" + std::to_string(port_);
}

bool TestHttpServer::Start(const Options& options, Handler handler, std::string* error) {
  std::string ignored;
  // Lets the rest of the function write to *error without testing for null.
  if (!error) error = &ignored;
  if (running_) {
    *error = "already running";
    return false;
  }
  options_ = options;
  handler_ = std::move(handler);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.bindAddress.c_str(), &addr.sin_addr) != 1) {
    *error = "bad bind address " + options.bindAddress;
    return false;
  }
  if (options.https) {
    ca_ = std::make_unique<TestCa>();
    // The server certificate is made for the bind address, the same host that Url() hands to
    // clients.
    if (!ca_->Create({options.bindAddress}, error)) return false;
  }
  // Non-blocking, because a client can vanish between poll and accept4, and a blocking accept
  // would then hang where Stop cannot wake it.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int one = 1;
  if (listenFd_ < 0 || wakeFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0) {
    *error = std::string("listen failed: ") + std::strerror(errno);
    // The message is built before these calls because close may change errno.
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel has chosen one during bind; reading it back gives Port() and Url() the
  // real number.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Reset before the accept thread starts, so a server can be started again after Stop.
  stopping_ = false;
  running_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Must not be called from a handler, since it joins the connection threads that handlers run on.
void TestHttpServer::Stop() {
  if (!running_.exchange(false)) return;
  {
    // Setting the flag under the mutex keeps Pause from missing the notification between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  uint64_t one = 1;
  ssize_t w = write(wakeFd_, &one, sizeof one);
  (void)w;
  // The accept thread goes first, so no connection can be added once ReapFinished(true) has
  // emptied the list. The descriptors are closed last because all those threads poll them.
  acceptThread_.join();
  ReapFinished(true);
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

bool TestHttpServer::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    stopCv_.wait(lock, [this] { return stopping_; });
    return false;
  }
  // wait_for returns the predicate's value, so a full, undisturbed wait gives true and a stop
  // gives false.
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Takes entries out under the lock but joins them outside it: a thread waking in Pause needs
// mutex_ to return, so joining while holding it would deadlock.
void TestHttpServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    c->thread.join();
    close(c->fd);
  }
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when no new client arrives.
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    ReapFinished(false);
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    conn->peerAddress = text;
    conn->peerPort = ntohs(peer.sin_port);
    // Stays valid while the list and ReapFinished move the unique_ptr around, because the
    // Connection itself does not move and is destroyed only after its thread is joined.
    Connection* raw = conn.get();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      // Set last, so a join prompted by this flag has next to nothing left to wait for.
      raw->done = true;
    });
  }
}

void TestHttpServer::Serve(Connection* conn) {
  Channel ch(conn->fd, wakeFd_);
  // The handshake runs on the connection's own thread, so a slow client does not hold up
  // accepting.
  if (ca_ && !ch.StartTls(ca_->ServerContext())) {
    ch.Close();
    return;
  }
  std::string data;
  char buf[16384];
  size_t headEnd;
  // Searches all the data each time because the blank line may be split between two reads.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes) {
      ch.Close();
      return;
    }
    int n = ch.ReadSome(buf, sizeof buf);
    if (n <= 0) {
      ch.Close();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  req.peerAddress = conn->peerAddress;
  req.peerPort = conn->peerPort;
  req.tls = ca_ != nullptr;
  HttpReply reply;
  // The two extra bytes keep the last line's CRLF, which ParseHead needs when a request has no
  // headers at all.
  bool parsed = ParseHead(data.substr(0, headEnd + 2), req);
  size_t contentLength = 0;
  if (parsed && req.HasHeader("Transfer-Encoding")) {
    reply.status = 400;
    reply.body = "{\"message\":\"chunked request bodies are not supported\"}";
    parsed = false;
  } else if (parsed) {
    std::string cl = req.Header("Content-Length");
    if (!cl.empty()) {
      // Digits only and at most nine of them, so stoul can neither throw nor overflow; the size
      // limit is tested last. Without the header the body is taken as empty.
      if (cl.find_first_not_of("0123456789") != std::string::npos || cl.size() > 9 ||
          std::stoul(cl) > kMaxBodyBytes) {
        reply.status = 400;
        reply.body = "{\"message\":\"bad Content-Length\"}";
        parsed = false;
      } else {
        contentLength = std::stoul(cl);
      }
    }
  } else {
    reply.status = 400;
    reply.body = "{\"message\":\"bad request\"}";
  }
  if (parsed) {
    // The reads for the head may already have brought part of the body.
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < contentLength) {
      int n = ch.ReadSome(buf, sizeof buf);
      if (n <= 0) {
        ch.Close();
        return;
      }
      req.body.append(buf, static_cast<size_t>(n));
    }
    // Drops surplus bytes: with a Content-Length of 5 and 8 bytes received, the handler sees 5.
    req.body.resize(contentLength);
    // Runs without mutex_ held and possibly on several connection threads at once, so the handler
    // has to guard its own state.
    reply = handler_(req);
  }

  switch (reply.mode) {
    case ReplyMode::CloseWithoutReply:
      break;
    case ReplyMode::StallBeforeReply:
      // A stop during the stall sends nothing, so with stallMs at -1 the client never gets this
      // reply.
      if (Pause(reply.stallMs)) {
        std::string out = HeadOf(reply, reply.body.size()) + reply.body;
        ch.WriteAll(out.data(), out.size());
      }
      break;
    case ReplyMode::Truncated: {
      // Halves round down: a 5-byte body is announced as 5 and sent as 2. An empty body makes this
      // a complete reply.
      std::string out = HeadOf(reply, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2);
      ch.WriteAll(out.data(), out.size());
      break;
    }
    case ReplyMode::StallInBody: {
      std::string out = HeadOf(reply, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2);
      // No point in stalling when the client has already gone. The result of Pause does not
      // matter, as the connection closes either way.
      if (ch.WriteAll(out.data(), out.size())) Pause(reply.stallMs);
      break;
    }
    case ReplyMode::Normal: {
      std::string out = HeadOf(reply, reply.body.size()) + reply.body;
      ch.WriteAll(out.data(), out.size());
      break;
    }
  }
  ch.Close();
}

}  // namespace qmtest
