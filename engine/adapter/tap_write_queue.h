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

// Bytes the producer lends to the queue instead of having them copied: every queued frame that refers to them
// holds the loan until it is written (or copied out at a stop, or refused), and the producer changes the bytes
// only while the loan is not out.
class WriteLoan {
 public:
  WriteLoan(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  WriteLoan(const WriteLoan&) = delete;
  WriteLoan& operator=(const WriteLoan&) = delete;

  // Whether the n bytes at p lie inside the lent bytes.
  bool Covers(const uint8_t* p, size_t n) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data_);
    return at >= begin && n <= size_ && at - begin <= size_ - n;
  }
  // Whether a queued frame still refers to the bytes.
  bool Out() const { return holders_.load(std::memory_order_acquire) != 0; }
  // Waits until no queued frame refers to the bytes.
  void WaitReturned() const;

 private:
  friend class TapWriteQueue;
  void Hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  void Return();

  const uint8_t* data_;
  size_t size_;
  mutable std::atomic<uint32_t> holders_{0};
};

class TapWriteQueue {
 public:
  // Frames waiting at most; a full queue drops rather than grows (the receiver's socket buffer is the real queue).
  // Frames that refer to lent bytes cost a slot and no copy, so the bound is the lender's: a receive batch of
  // small datagrams fits many times over.
  static constexpr size_t kSlots = 512;
  // Largest packet a slot takes (a TCP super-frame).
  static constexpr size_t kMaxPacketBytes = 65535;
  // Most parts of one packet.
  static constexpr size_t kMaxParts = 66;
  // Bytes copied into the queue and not written yet, at most.
  static constexpr size_t kMaxCopiedBytes = 4 << 20;

  // Called on the writer thread for every frame, in the order pushed; `subnet` and `mask` come with the frame,
  // whose IP packet is the parts one after the other.
  using WriteFn = std::function<void(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                                     size_t count)>;

  TapWriteQueue() = default;
  ~TapWriteQueue();
  TapWriteQueue(const TapWriteQueue&) = delete;
  TapWriteQueue& operator=(const TapWriteQueue&) = delete;

  // The function every frame is written with; set before the first Push.
  void SetWriter(WriteFn write) { write_ = std::move(write); }

  // Copies one frame into the queue (one producer thread only); the writer thread starts on the first push after
  // construction or Stop. False when the queue is full or the packet too long: the frame is dropped and counted.
  bool Push(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const uint8_t* packet, size_t length);
  // The same for a packet given as parts one after the other: the parts inside `loan`'s bytes are referred to
  // (the frame holds the loan), the others copied.
  bool PushParts(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts, size_t count,
                 WriteLoan* loan = nullptr);
  // Ends the writer thread and waits for it; frames still queued then are written by the next writer, if any
  // (what they borrowed is copied into the queue first, so that every loan is back when Stop returns).
  // Safe from any thread but the writer's own, and more than once.
  void Stop();

  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Nothing queued and nothing being written (asked by the producer: no frame can be queued meanwhile, so a
  // frame it writes itself now keeps its place in the order).
  bool Idle() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    VnetHeader vnet;
    uint32_t subnet = 0;
    uint32_t mask = 0;
    // The packet: views of `bytes` (what was copied) or of the loan's bytes.
    std::vector<ByteRange> parts;
    std::vector<uint8_t> bytes;
    WriteLoan* loan = nullptr;
  };
  void Run();
  bool StartLocked();
  // Copies what the slot borrowed into its own bytes and gives the loan back.
  void CopyOut(Slot& slot);

  Slot slots_[kSlots];
  // head_: next slot the writer takes; tail_: next slot the producer fills. Both only grow.
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<size_t> copiedBytes_{0};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // Starting and stopping the writer; a push holds it too, so that no frame borrows anything while a stop
  // copies the borrowed bytes out.
  std::mutex lifeMutex_;
  std::thread thread_;
  WriteFn write_;
};

}  // namespace qm
