// The outgoing side of one conference connection: a frame queue with its own sending thread and a one-picture
// slot for the newest camera JPEG; and the socket helpers of both sides (connect, line and frame reading).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conference/engine/conf_constants.h"
#include "conference/engine/conf_protocol.h"

namespace qmconf {

struct QueuedFrame {
  uint8_t type = 0;
  Bytes payload;
  std::shared_ptr<const Bytes> shared;  // a payload several queues send (history replay); then payload is empty
  const uint8_t* Data() const { return shared ? shared->data() : payload.data(); }
  size_t Size() const { return shared ? shared->size() : payload.size(); }
};

struct SendQueue {
  int socket = -1;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<QueuedFrame> queue;
  size_t queuedBytes = 0;
  std::shared_ptr<const Bytes> picture;
  int32_t pictureWidth = 0, pictureHeight = 0;
  bool pictureWaiting = false;
  bool running = false;
  std::atomic<bool> alive{true};
  // Set by the owner while its camera is live: the idle keep-alive repeats the last picture sent instead of an
  // empty Video, which members would read as a hidden camera.
  std::atomic<bool> repeatPicture{false};

  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue();

  void Start(int sock);
  void Stop();
  // Dropped silently when more than 400 frames, or the byte bound, already wait; the result says whether the
  // frame was taken (the file senders wait and try again rather than leave a hole in a file).
  bool Enqueue(ConfMsgType type, Bytes payload);
  // The same for a payload that stays shared with its owner; it is not copied.
  bool Enqueue(ConfMsgType type, std::shared_ptr<const Bytes> payload);
  void SetVideo(const Bytes& jpeg, int32_t width, int32_t height);
  void SetVideo(std::shared_ptr<const Bytes> jpeg, int32_t width, int32_t height);
  size_t QueuedCount();
  size_t QueuedBytes();
  bool IsAlive() const { return alive.load(); }

 private:
  void SenderThread();
};

// Writes one frame (5-byte header, payload); false as soon as a send fails.
bool SendFrame(int sock, uint8_t type, const uint8_t* payload, size_t length);
// Writes every byte; false on a failed send.
bool SendAll(int sock, const void* data, size_t length);
// Reads exactly length bytes; false when a receive returns 0 or fails.
bool RecvExact(int sock, void* data, size_t length);

// The member's connection to the host: non-blocking connect with a 3-second limit, then blocking with
// TCP_NODELAY. -1 on failure with the error text set.
int ConnectConferenceHost(const std::string& hostIp, std::string& error, uint16_t port = kConfPort);

// One byte at a time; carriage returns dropped; stops at a line feed (not stored) or when size - 1 bytes are
// stored. False when a receive returns anything but one byte.
bool ReadLineFromSocket(int sock, char* buffer, size_t size);

// The same, bounded by one deadline (monotonic milliseconds) for the whole line however the bytes trickle in;
// false when the deadline passes first.
bool ReadLineBefore(int sock, char* buffer, size_t size, uint64_t deadlineMs);

// Reads one frame: 5 header bytes, then the payload. Result: 1 frame read, 0 connection lost, -1 length over
// the limit.
int ReadFrame(int sock, uint8_t& type, Bytes& payload);

// Sets (ms > 0) or removes (ms == 0) the socket's receive time-out.
void SetReceiveTimeout(int sock, int ms);
// Shuts down both directions and closes.
void CloseSocket(int sock);

}  // namespace qmconf
