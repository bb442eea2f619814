// A stand-in for the background service: serves the console's socket with the pipe framing, answers each command
// as the test scripted it (replies, delays, silence, wrong lengths, early close) and records every request.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

// The 4-byte little-endian length header of the pipe framing followed by the body.
std::string PipeFrame(const std::string& body);
std::string PipeLength(uint32_t length);

// What the service does with one connection.
struct ServiceAction {
  bool readRequest = true;      // false: the request is never read (a server stuck before reading)
  uint32_t delayMs = 0;         // pause after the request before anything is sent
  std::string frame;            // bytes sent back as they stand
  uint32_t byteIntervalMs = 0;  // not 0: the frame goes out one byte at a time with this pause
  bool holdOpen = false;        // after the frame keep the connection open until Stop instead of closing it

  static ServiceAction Reply(const std::string& body, uint32_t delayMs = 0);
  // Reads the request and never answers.
  static ServiceAction Silence();
  // Reads the request and closes without a reply.
  static ServiceAction CloseEarly();
  // A length header that announces `announced` bytes, then `body`, then the connection closes.
  static ServiceAction WrongLength(uint32_t announced, const std::string& body);
  // The first `bytesSent` bytes of the reply's frame, then silence.
  static ServiceAction StallMidReply(const std::string& body, size_t bytesSent);
  // The whole frame, one byte every intervalMs.
  static ServiceAction Trickle(const std::string& body, uint32_t intervalMs);
  // Never reads and never answers.
  static ServiceAction NoRead();
};

struct RecordedRequest {
  uint32_t announcedLength = 0;  // the request's length header
  std::string body;              // the bytes that followed it
  std::string cmd;               // the body's "cmd" member when it is JSON, else empty
};

class FakeService {
 public:
  FakeService() = default;
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on `socketPath` (an existing file there is replaced). False with a reason when it cannot.
  bool Start(const std::string& socketPath, std::string& error);
  // Wakes and joins every thread, closes every connection and removes the socket file.
  void Stop();

  // The actions for the coming requests of one command, used in order; the last one is kept for every further
  // request. A command without a script is answered {"ok":true}.
  void Script(const std::string& cmd, std::vector<ServiceAction> actions);
  void Script(const std::string& cmd, ServiceAction action) { Script(cmd, std::vector<ServiceAction>{action}); }
  // The action for a connection whose request is not read (the command is unknown then).
  void ScriptUnread(ServiceAction action);

  std::vector<RecordedRequest> Requests() const;
  size_t ConnectionCount() const;
  // Waits until at least n requests were recorded; false when the time passed first.
  bool WaitForRequests(size_t n, uint32_t timeoutMs) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  ServiceAction NextAction(const std::string& cmd);
  // Sleeps up to ms; false when the service is stopping.
  bool Pause(uint32_t ms);
  bool ReadExact(int fd, char* buf, size_t n);
  bool WriteAll(int fd, const char* buf, size_t n);

  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd, readable once Stop begins
  std::atomic<bool> running_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::vector<ServiceAction>> scripts_;
  bool unreadScripted_ = false;
  ServiceAction unread_;
  std::vector<RecordedRequest> requests_;
  size_t connectionCount_ = 0;
};

}  // namespace qmtest
