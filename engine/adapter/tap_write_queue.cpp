// The writer thread of received frames: one slot ring, one producer, one consumer.
#include "engine/adapter/tap_write_queue.h"

#include <chrono>
#include <cstring>

#include "engine/base/thread_name.h"

namespace qm {

TapWriteQueue::~TapWriteQueue() { Stop(); }

bool TapWriteQueue::Push(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const uint8_t* packet,
                         size_t length) {
  const ByteRange whole{packet, length};
  return PushParts(vnet, subnet, mask, &whole, 1);
}

bool TapWriteQueue::PushParts(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                         size_t count) {
  size_t length = 0;
  bool valid = parts != nullptr && count > 0;
  for (size_t i = 0; valid && i < count; ++i) {
    valid = parts[i].data != nullptr || parts[i].length == 0;
    length += parts[i].length;
  }
  if (!valid || length == 0 || length > kMaxPacketBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!running_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (!running_.load(std::memory_order_relaxed) && !StartLocked()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kSlots) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& slot = slots_[tail % kSlots];
  slot.vnet = vnet;
  slot.subnet = subnet;
  slot.mask = mask;
  slot.bytes.resize(length);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].length == 0) continue;
    std::memcpy(slot.bytes.data() + at, parts[i].data, parts[i].length);
    at += parts[i].length;
  }
  // seq_cst pairs with the writer's announcement that it sleeps: one of the two always sees the other.
  tail_.store(tail + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_.notify_one();
  }
  return true;
}

bool TapWriteQueue::StartLocked() {
  if (!write_) return false;
  if (thread_.joinable()) thread_.join();
  stopping_.store(false);
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TapWriteQueue::Stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_.store(true);
    wake_.notify_one();
  }
  thread_.join();
  running_.store(false, std::memory_order_release);
}

void TapWriteQueue::Run() {
  SetThreadName("qm-tap-write");
  while (!stopping_.load()) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head != tail_.load(std::memory_order_acquire)) {
      const Slot& slot = slots_[head % kSlots];
      write_(slot.vnet, slot.subnet, slot.mask, slot.bytes.data(), slot.bytes.size());
      written_.fetch_add(1, std::memory_order_relaxed);
      head_.store(head + 1, std::memory_order_release);
      continue;
    }
    std::unique_lock<std::mutex> lock(wakeMutex_);
    sleeping_.store(true, std::memory_order_seq_cst);
    // The timeout only bounds a wake-up that was lost to a fault; the handshake above loses none.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return stopping_.load() || tail_.load(std::memory_order_seq_cst) != head;
    });
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace qm
