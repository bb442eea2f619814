// The writer thread of received frames: order, the bound, stopping and starting again.
#include "engine/adapter/tap_write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> values;  // first four bytes of each packet
  std::vector<size_t> lengths;
  std::vector<std::thread::id> threads;
  bool ok = true;  // every packet's bytes as pushed, subnet/mask and header carried along
};

uint32_t Stamp(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

std::vector<uint8_t> Packet(uint32_t value, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + value);
  for (size_t i = 0; i < 4 && i < length; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  return p;
}

void Record(Seen& seen, const VnetHeader& vnet, uint32_t subnet, uint32_t mask, const ByteRange* parts, size_t count) {
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < count; ++i) joined.insert(joined.end(), parts[i].data, parts[i].data + parts[i].length);
  const uint8_t* packet = joined.data();
  const size_t length = joined.size();
  const uint32_t v = Stamp(packet);
  const std::vector<uint8_t> want = Packet(v, length);
  std::lock_guard<std::mutex> lock(seen.m);
  if (std::memcmp(want.data(), packet, length) != 0 || subnet != v + 1 || mask != ~v || vnet.gsoSize != (v & 0xFFFF))
    seen.ok = false;
  seen.values.push_back(v);
  seen.lengths.push_back(length);
  seen.threads.push_back(std::this_thread::get_id());
  seen.cv.notify_all();
}

bool PushStamped(TapWriteQueue& q, uint32_t v, size_t length) {
  VnetHeader vnet;
  vnet.gsoSize = static_cast<uint16_t>(v & 0xFFFF);
  const std::vector<uint8_t> p = Packet(v, length);
  return q.Push(vnet, v + 1, ~v, p.data(), p.size());
}

bool WaitFor(Seen& seen, size_t count) {
  std::unique_lock<std::mutex> lock(seen.m);
  return seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.values.size() >= count; });
}

// Many frames of changing sizes, pushed faster than one at a time is written: all arrive, in order, intact, on
// one thread that is not the producer's. A full queue refuses (and counts) instead of growing; the producer
// retries here so nothing is lost.
TEST(TapWriteQueue, KeepsOrderAndContentOnItsOwnThread) {
  Seen seen;
  TapWriteQueue q;
  q.SetWriter([&](const VnetHeader& vnet, uint32_t s, uint32_t m, const ByteRange* p, size_t n) {
    Record(seen, vnet, s, m, p, n);
  });
  const uint32_t kFrames = 5000;
  const size_t sizes[] = {20, 1400, 65535, 60, 9000};
  uint64_t refused = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    while (!PushStamped(q, i, sizes[i % 5])) {
      ++refused;
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(WaitFor(seen, kFrames));
  q.Stop();
  std::lock_guard<std::mutex> lock(seen.m);
  EXPECT_TRUE(seen.ok);
  ASSERT_EQ(seen.values.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(seen.values[i], i);
    ASSERT_EQ(seen.lengths[i], sizes[i % 5]);
    ASSERT_EQ(seen.threads[i], seen.threads[0]);
  }
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(q.Dropped(), refused);
  EXPECT_EQ(q.Written(), kFrames);
}

// A writer that cannot keep up: exactly the queue's slots are taken, the rest is dropped and counted, and once
// the writer moves again the kept frames come out in order.
TEST(TapWriteQueue, FullQueueDropsAndCounts) {
  Seen seen;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<int> entered{0};
  TapWriteQueue q;
  q.SetWriter([&](const VnetHeader& vnet, uint32_t s, uint32_t m, const ByteRange* p, size_t n) {
    entered.fetch_add(1);
    std::lock_guard<std::mutex> wait(gate);
    Record(seen, vnet, s, m, p, n);
  });
  // The first frame is taken by the writer, which then blocks on the gate.
  ASSERT_TRUE(PushStamped(q, 0, 100));
  for (int i = 0; i < 10000 && entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(entered.load(), 1);
  size_t accepted = 1;
  for (uint32_t i = 1; i <= TapWriteQueue::kSlots * 2; ++i) accepted += PushStamped(q, i, 100) ? 1 : 0;
  // The slot of the frame being written is not free until its write returns.
  EXPECT_EQ(accepted, TapWriteQueue::kSlots);
  EXPECT_EQ(q.Dropped(), TapWriteQueue::kSlots * 2 + 1 - accepted);
  held.unlock();
  ASSERT_TRUE(WaitFor(seen, accepted));
  q.Stop();
  std::lock_guard<std::mutex> lock(seen.m);
  EXPECT_TRUE(seen.ok);
  for (size_t i = 0; i < accepted; ++i) EXPECT_EQ(seen.values[i], i);
}

// Parts inside lent bytes are written from there, not copied, and the frame holds the loan until it is written;
// the rest is copied at the push. A stop with such a frame still queued copies it out and gives the loan back, and
// the next writer writes the bytes as they were lent.
TEST(TapWriteQueue, LentBytesAreReferredToUntilWritten) {
  Seen seen;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::mutex partsMutex;
  std::vector<const uint8_t*> seenParts;
  TapWriteQueue q;
  q.SetWriter([&](const VnetHeader& vnet, uint32_t s, uint32_t m, const ByteRange* p, size_t n) {
    { std::lock_guard<std::mutex> wait(gate); }
    {
      std::lock_guard<std::mutex> lock(partsMutex);
      for (size_t i = 0; i < n; ++i) seenParts.push_back(p[i].data);
    }
    Record(seen, vnet, s, m, p, n);
  });
  // Frame v as a copied 40-byte head and a lent body.
  auto pushLent = [&](uint32_t v, std::vector<uint8_t>& body, std::vector<uint8_t>& head, WriteLoan& loan) {
    const std::vector<uint8_t> whole = Packet(v, 1400);
    head.assign(whole.begin(), whole.begin() + 40);
    std::copy(whole.begin() + 40, whole.end(), body.begin());
    const ByteRange parts[] = {{head.data(), head.size()}, {body.data(), 1360}};
    VnetHeader vnet;
    vnet.gsoSize = static_cast<uint16_t>(v);
    return q.PushParts(vnet, v + 1, ~v, parts, 2, &loan);
  };
  std::vector<uint8_t> body(1360), head;
  WriteLoan loan(body.data(), body.size());
  ASSERT_TRUE(PushStamped(q, 0, 100));
  ASSERT_TRUE(pushLent(1, body, head, loan));
  EXPECT_TRUE(loan.Out());
  std::fill(head.begin(), head.end(), 0xEE);  // copied: the writer never sees this
  held.unlock();
  ASSERT_TRUE(WaitFor(seen, 2));
  loan.WaitReturned();
  EXPECT_FALSE(loan.Out());
  {
    std::lock_guard<std::mutex> lock(partsMutex);
    ASSERT_EQ(seenParts.size(), 3u);
    EXPECT_NE(seenParts[1], head.data());
    EXPECT_EQ(seenParts[2], body.data()) << "the lent part is not copied";
  }
  // A stop while the lent frame waits behind a frame being written.
  held.lock();
  ASSERT_TRUE(PushStamped(q, 2, 100));
  ASSERT_TRUE(pushLent(3, body, head, loan));
  std::thread stopper([&] { q.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.unlock();
  stopper.join();
  EXPECT_FALSE(loan.Out()) << "every loan is back once Stop returns";
  std::fill(body.begin(), body.end(), 0xEE);
  ASSERT_TRUE(PushStamped(q, 4, 100));
  ASSERT_TRUE(WaitFor(seen, 5));
  q.Stop();
  std::lock_guard<std::mutex> lock(seen.m);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// Malformed input is refused without reaching the writer.
TEST(TapWriteQueue, RefusesEmptyAndOverlongPackets) {
  Seen seen;
  TapWriteQueue q;
  q.SetWriter([&](const VnetHeader& vnet, uint32_t s, uint32_t m, const ByteRange* p, size_t n) {
    Record(seen, vnet, s, m, p, n);
  });
  const std::vector<uint8_t> big(TapWriteQueue::kMaxPacketBytes + 1, 1);
  EXPECT_FALSE(q.Push(VnetHeader(), 0, 0, nullptr, 10));
  EXPECT_FALSE(q.Push(VnetHeader(), 0, 0, big.data(), 0));
  EXPECT_FALSE(q.Push(VnetHeader(), 0, 0, big.data(), big.size()));
  EXPECT_EQ(q.Dropped(), 3u);
  // Without a writer function nothing can be written: refused, never queued.
  TapWriteQueue none;
  EXPECT_FALSE(PushStamped(none, 1, 40));
  EXPECT_FALSE(none.Running());
  q.Stop();
  EXPECT_TRUE(seen.values.empty());
}

// Stop joins the thread (twice is harmless); the next push starts a new writer; frames still queued at a stop are
// written by it; stopping from another thread while the producer pushes loses no order.
TEST(TapWriteQueue, StopsAndStartsAgain) {
  Seen seen;
  TapWriteQueue q;
  q.SetWriter([&](const VnetHeader& vnet, uint32_t s, uint32_t m, const ByteRange* p, size_t n) {
    Record(seen, vnet, s, m, p, n);
  });
  EXPECT_FALSE(q.Running());
  q.Stop();
  ASSERT_TRUE(PushStamped(q, 0, 64));
  EXPECT_TRUE(q.Running());
  ASSERT_TRUE(WaitFor(seen, 1));
  q.Stop();
  q.Stop();
  EXPECT_FALSE(q.Running());
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      q.Stop();
      std::this_thread::yield();
    }
  });
  uint32_t pushed = 1;
  for (uint32_t i = 1; i < 3000; ++i) {
    if (PushStamped(q, pushed, 64)) ++pushed;
  }
  done.store(true);
  stopper.join();
  // One more push starts a writer for whatever the last stop left behind.
  while (!PushStamped(q, pushed, 64)) std::this_thread::yield();
  ++pushed;
  ASSERT_TRUE(WaitFor(seen, pushed));
  q.Stop();
  std::lock_guard<std::mutex> lock(seen.m);
  EXPECT_TRUE(seen.ok);
  ASSERT_EQ(seen.values.size(), pushed);
  for (uint32_t i = 0; i < pushed; ++i) ASSERT_EQ(seen.values[i], i);
}

}  // namespace
}  // namespace qm
