// The viewer's side of the desktop channel without any window: the connection with its hello and fallback, the
// receive thread that assembles pictures, one latest picture waiting for the window, and the input writers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_constants.h"

namespace qm {

// A picture as the viewer shows it: 32-bit pixels top-down, blue in the lowest byte.
struct DeskFrame {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// What waits for the window: the newest picture, or the member's notice that it has no usable desktop. Newer
// replaces older, so the two can never arrive out of order.
struct DeskUpdate {
  bool noDesktop = false;
  DeskFrame frame;
};

// What the receive thread tells the window. Each returns false when the window is gone. Called on the receive
// thread; an implementation only posts.
struct DeskViewerNotices {
  std::function<bool()> windowExists;
  std::function<bool()> updateReady;  // a new update waits (TakeUpdate); told once until it is taken
  std::function<bool(const std::string&)> status;
  std::function<bool(const std::string&)> closed;
};

struct DeskViewerSettings {
  int port = kDeskPort;
  // A connect lasts as long as the system the console was made for tries (an initial 3-s retransmission time-out
  // and two retries), long enough for a member's tunnel session to come up under the first SYN; Linux alone would
  // try for two minutes.
  int connectTimeoutMs = 21000;
  int handshakeTimeoutMs = 4000;
  int receiveTimeoutMs = 40000;
  // A refusal of the newer hello that comes at least this much later than one round trip is the server's
  // delayed answer to a wrong code, never an older server's answer to a magic it does not know.
  int codeRefusalMarginMs = 600;
};

inline constexpr const char* kDeskTextConnecting = "正在连接…";
inline constexpr const char* kDeskTextWaiting = "已连接，等待画面…";
inline constexpr const char* kDeskTextConnected = "已连接";
inline constexpr const char* kDeskTextPeerGone = "对端已断开";
inline constexpr const char* kDeskTextSilent =
    "对端 40 秒没有推送画面，已退出查看（对端版本低于 1.1.22 时不会自动刷新静止画面，请一并升级对端）";
inline constexpr const char* kDeskTextWrongCode = "授权码不正确，或对端取消了授权";
inline constexpr const char* kDeskTextCancelled = "已取消连接";

class DeskViewerLink {
 public:
  explicit DeskViewerLink(DeskViewerSettings settings = {});
  ~DeskViewerLink();
  DeskViewerLink(const DeskViewerLink&) = delete;
  DeskViewerLink& operator=(const DeskViewerLink&) = delete;

  // Ends any earlier connection silently, connects and says hello (the older version only when the server did not
  // know the newer magic). On false the error says why.
  bool Connect(const std::string& peer, const std::string& code, std::string& error);
  // The same on a worker of the link's own, so the caller's thread stays free: returns at once, and `done` is
  // called on the worker once the outcome is ready (it only posts; the owner then calls FinishConnect). False, with
  // the error, only for a peer that is no address at all. Disconnect cancels it promptly.
  bool BeginConnect(const std::string& peer, const std::string& code, std::function<void()> done, std::string& error);
  // Waits for the worker (at once after `done`) and gives its outcome; true when connected.
  bool FinishConnect(std::string& error);
  // Starts the receive thread after a successful Connect.
  void Start(DeskViewerNotices notices);
  // Cancels a connect under way, stops the receive thread (both joined) and closes the connection; nothing is told
  // to anyone.
  void Disconnect();

  // Takes effect at the next Connect.
  void SetSettings(const DeskViewerSettings& settings) { settings_ = settings; }
  bool Version2() const { return version2_; }
  bool HasSocket() const { return socket_ >= 0; }
  // Takes what the receive thread left last; false when nothing is waiting.
  bool TakeUpdate(DeskUpdate& out);
  // Pictures the receive thread replaced before the window took them (a slow window skips, never queues).
  uint64_t SkippedFrames() const { return skipped_; }

  // Input writers: no-ops without a connection, whole messages under the send lock, failures ignored.
  void SendQuality(int preset);
  void SendMouseMove(double xFraction, double yFraction);
  void SendMouseButton(int button, bool down);
  void SendWheel(int delta);
  void SendKey(int virtualKey, bool down);

 private:
  void ReceiveLoop();
  bool PostFrame(const uint32_t* pixels, int width, int height);
  bool PostNoDesktop();
  bool Offer(bool noDesktop, const uint32_t* pixels, int width, int height);
  void SendBytes(const std::vector<uint8_t>& bytes);
  bool ConnectNow(const std::string& peer, const std::string& code, std::string& error);
  int OpenSocket(const std::string& peer, std::string& error, bool first);
  void Forget(int fd);
  bool Read(void* buffer, size_t length);

  DeskViewerSettings settings_;
  DeskViewerNotices notices_;
  std::atomic<int> socket_{-1};
  std::thread receiveThread_;
  std::thread connectThread_;
  std::mutex pendingLock_;  // guards pendingFd_ and cancel_: a cancel shuts down the socket being connected
  int pendingFd_ = -1;
  bool cancel_ = false;
  bool connectOk_ = false;  // the worker's outcome, read after it is joined
  std::string connectError_;
  std::atomic<bool> stopping_{false};
  bool version2_ = false;
  bool timedOut_ = false;  // the last failed read ran into the receive time-out
  std::mutex sendLock_;
  std::mutex latestLock_;
  DeskUpdate latest_;
  bool latestPending_ = false;
  std::atomic<uint64_t> skipped_{0};
  uint64_t posted_ = 0;  // pictures posted in this connection (receive thread only)
};

}  // namespace qm
