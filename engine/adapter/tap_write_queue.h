// TapWriteQueue: hands the frames one thread receives to a writer thread of their own, in order, so that the
// receiving thread does not run the adapter write (and the kernel's stack behind it) itself.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/adapter/frame_offload.h"

namespace qm {

class TapWriteQueue {
 public:
  // Frames waiting at most; a full queue drops rather than grows (the receiver's socket buffer is the real queue).
  static constexpr size_t kSlots = 64;
  // Largest packet a slot takes (a TCP super-frame).
  static constexpr size_t kMaxPacketBytes = 65535;

  // Called on the writer thread for every frame, in the order pushed; `subnet` and `mask` come with the frame.
  using WriteFn = std::function<void(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const uint8_t* packet,
                                     size_t length)>;

  TapWriteQueue() = default;
  ~TapWriteQueue();
  TapWriteQueue(const TapWriteQueue&) = delete;
  TapWriteQueue& operator=(const TapWriteQueue&) = delete;

  // The function every frame is written with; set before the first Push.
  void SetWriter(WriteFn write) { write_ = std::move(write); }

  // Copies one frame into the queue (one producer thread only); the writer thread starts on the first push after
  // construction or Stop. False when the queue is full or the packet too long: the frame is dropped and counted.
  bool Push(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const uint8_t* packet, size_t length);
  // The same for a packet given as parts one after the other (gathered into the slot in one pass).
  bool PushParts(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts, size_t count);
  // Ends the writer thread and waits for it; frames still queued then are written by the next writer, if any.
  // Safe from any thread but the writer's own, and more than once.
  void Stop();

  bool Running() const { return running_.load(std::memory_order_acquire); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    VnetHeader vnet;
    uint32_t subnet = 0;
    uint32_t mask = 0;
    std::vector<uint8_t> bytes;
  };
  void Run();
  bool StartLocked();

  Slot slots_[kSlots];
  // head_: next slot the writer takes; tail_: next slot the producer fills. Both only grow.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // Starting and stopping the writer.
  std::mutex lifeMutex_;
  std::thread thread_;
  WriteFn write_;
};

}  // namespace qm
