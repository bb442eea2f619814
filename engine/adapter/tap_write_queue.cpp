// The writer thread of received frames: one slot ring, one producer, one consumer.
#include "engine/adapter/tap_write_queue.h"

#include <chrono>
#include <cstring>

#include "engine/base/thread_name.h"

namespace qm {

// Blocks until no slot holds the lent bytes. It loops because a wake-up only shows that the count
// changed; the lender may reuse its memory only at zero.
void WriteLoan::WaitReturned() const {
  while (uint32_t holders = holders_.load(std::memory_order_acquire)) holders_.wait(holders, std::memory_order_acquire);
}

void WriteLoan::Return() {
  // fetch_sub gives the count before the subtraction, so 1 marks the last holder. The release here
  // and the acquire in WaitReturned order the writer's reads before the lender's reuse.
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) holders_.notify_all();
}

TapWriteQueue::~TapWriteQueue() { Stop(); }

bool TapWriteQueue::Push(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const uint8_t* packet,
                         size_t length) {
  const ByteRange whole{packet, length};
  // Without a loan the packet is copied into the slot, so the caller may reuse its buffer on
  // return.
  return PushParts(vnet, subnet, mask, &whole, 1);
}

bool TapWriteQueue::PushParts(const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts,
                              size_t count, WriteLoan* loan) {
  size_t length = 0;
  size_t copied = 0;
  bool borrows = false;
  bool valid = parts != nullptr && count > 0 && count <= kMaxParts;
  for (size_t i = 0; valid && i < count; ++i) {
    // A null pointer is accepted only for an empty part; the first bad part ends the loop and the
    // packet is dropped.
    valid = parts[i].data != nullptr || parts[i].length == 0;
    length += parts[i].length;
    if (loan && loan->Covers(parts[i].data, parts[i].length)) {
      borrows = true;
    } else {
      copied += parts[i].length;
    }
  }
  if (!valid || length == 0 || length > kMaxPacketBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Held to the end, so pushes exclude each other and Stop; tail_ therefore has one writer at a
  // time.
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!running_.load(std::memory_order_relaxed) && !StartLocked()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Both counters only grow and are reduced modulo kSlots for indexing, so their difference is the
  // fill level: head 5 and tail 7 mean two packets wait.
  if (tail - head_.load(std::memory_order_acquire) >= kSlots ||
      copiedBytes_.load(std::memory_order_relaxed) + copied > kMaxCopiedBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& slot = slots_[tail % kSlots];
  slot.vnet = vnet;
  slot.subnet = subnet;
  slot.mask = mask;
  // Sized in full before any part points into it, since a later reallocation would leave those
  // pointers dangling.
  slot.bytes.resize(copied);
  slot.parts.resize(count);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (loan && loan->Covers(parts[i].data, parts[i].length)) {
      slot.parts[i] = parts[i];
      continue;
    }
    if (parts[i].length > 0) std::memcpy(slot.bytes.data() + at, parts[i].data, parts[i].length);
    slot.parts[i] = ByteRange{slot.bytes.data() + at, parts[i].length};
    at += parts[i].length;
  }
  slot.loan = borrows ? loan : nullptr;
  // One hold covers the slot however many lent parts it has. It is taken before tail_ is
  // published, because the writer may return it right after that.
  if (borrows) loan->Hold();
  copiedBytes_.fetch_add(copied, std::memory_order_relaxed);
  // seq_cst pairs with the writer's announcement that it sleeps: one of the two always sees the other.
  tail_.store(tail + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    // The writer keeps this mutex from announcing its sleep until it waits, so the notification
    // cannot fall between its check and its sleep.
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_.notify_one();
  }
  return true;
}

bool TapWriteQueue::StartLocked() {
  if (!write_) return false;
  if (thread_.joinable()) thread_.join();
  // Cleared before the thread exists, or Run would see the old stop request and leave at once.
  stopping_.store(false);
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TapWriteQueue::CopyOut(Slot& slot) {
  if (!slot.loan) return;
  const size_t before = slot.bytes.size();
  size_t length = 0;
  for (const ByteRange& part : slot.parts) length += part.length;
  // Built in a separate buffer because copied parts still point into slot.bytes.
  std::vector<uint8_t> whole(length);
  size_t at = 0;
  for (const ByteRange& part : slot.parts) {
    if (part.length > 0) std::memcpy(whole.data() + at, part.data, part.length);
    at += part.length;
  }
  slot.bytes.swap(whole);
  slot.parts.assign(1, ByteRange{slot.bytes.data(), length});
  // Adds only the growth: 40 copied bytes in a 1440-byte packet add 1400, matching the 1440 that
  // Run later subtracts.
  copiedBytes_.fetch_add(length - before, std::memory_order_relaxed);
  WriteLoan* loan = slot.loan;
  slot.loan = nullptr;
  // Comes last, as the lender may reuse its bytes from here on.
  loan->Return();
}

void TapWriteQueue::Stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_.store(true);
    wake_.notify_one();
  }
  // A write in progress finishes first; packets still queued stay in the ring.
  thread_.join();
  running_.store(false, std::memory_order_release);
  // No push runs meanwhile (it holds the same lock): what is left keeps its order for the next writer, on bytes
  // of its own.
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  for (uint64_t at = head_.load(std::memory_order_relaxed); at != tail; ++at) CopyOut(slots_[at % kSlots]);
}

void TapWriteQueue::Run() {
  SetThreadName("qm-tap-write");
  while (!stopping_.load()) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head != tail_.load(std::memory_order_acquire)) {
      Slot& slot = slots_[head % kSlots];
      // head_ has not moved yet, so no push can reuse this slot during the write.
      write_(slot.vnet, slot.subnet, slot.mask, slot.parts.data(), slot.parts.size());
      written_.fetch_add(1, std::memory_order_relaxed);
      copiedBytes_.fetch_sub(slot.bytes.size(), std::memory_order_relaxed);
      if (slot.loan) {
        slot.loan->Return();
        slot.loan = nullptr;
      }
      // A large copy (rare: a packet not in lent bytes) is not kept in the ring afterwards.
      if (slot.bytes.capacity() > 4096) std::vector<uint8_t>().swap(slot.bytes);
      // Hands the slot back to the producer, so it must follow every access to it.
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
