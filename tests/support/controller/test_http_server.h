// A small HTTP/1.1 server for tests: one request per connection, plain or TLS, with replies that can break off,
// stall or never come, so clients can be driven through every failure they must survive.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/controller/test_ca.h"

namespace qmtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // the target before "?"
  std::string query;   // after "?", empty without one
  std::string version;
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  std::string peerAddress;
  uint16_t peerPort = 0;
  bool tls = false;

  // First header of that name (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

enum class ReplyMode {
  Normal,
  Truncated,          // Content-Length of the whole body, then only its first half and the connection closes
  StallBeforeReply,   // nothing is sent for stallMs, then the reply
  StallInBody,        // the head and half of the body, then nothing for stallMs, then the connection closes
  CloseWithoutReply,  // the connection closes as soon as the request has arrived
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  HeaderList headers;
  ReplyMode mode = ReplyMode::Normal;
  int stallMs = -1;  // for the stall modes; -1 = until the server stops
};

class TestHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  struct Options {
    std::string bindAddress = "127.0.0.1";  // IPv4 address
    uint16_t port = 0;                      // 0 = an ephemeral port
    bool https = false;                     // TLS with a throw-away CA (see CaFile)
  };

  TestHttpServer() = default;
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool Start(const Options& options, Handler handler, std::string* error);
  // Wakes every stalled reply, closes the connections and joins all threads.
  void Stop();

  uint16_t Port() const { return port_; }
  // "http://" or "https://", the bind address and the port.
  std::string Url() const;
  // PEM file of the CA that signed the server certificate; empty for plain HTTP.
  std::string CaFile() const { return ca_ ? ca_->CaFile() : std::string(); }
  std::string CaPem() const { return ca_ ? ca_->CaPem() : std::string(); }

 private:
  struct Connection {
    int fd = -1;
    std::string peerAddress;
    uint16_t peerPort = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Connection* conn);
  void ReapFinished(bool all);
  // Waits for ms milliseconds (-1 = forever) or until Stop; false when stopped.
  bool Pause(int ms);

  Options options_;
  Handler handler_;
  std::unique_ptr<TestCa> ca_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: readable once Stop has begun
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace qmtest
