// The handles' text buffers in a host whose pool threads outlive its handles: each thread's texts stay its own,
// and a destroyed handle's buffers go from every thread at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/capi/node_handle.h"

namespace {

TEST(HandleTexts, ADestroyedHandlesBuffersGoFromEveryLiveThread) {
  constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<NodeHandle*> handles;  // the handles of the current round
  int round = 0;
  int done = 0;
  bool quit = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      int seen = 0;
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        cv.wait(lock, [&] { return quit || round > seen; });
        if (quit) return;
        seen = round;
        for (NodeHandle* h : handles) {
          qm::HandleTexts& texts = qm::TextsOf(h);
          texts.statusText.assign(4096, char('a' + t));
          EXPECT_EQ(&qm::TextsOf(h), &texts);  // the same buffers on the next call
        }
        ++done;
        cv.notify_all();
      }
    });
  }
  const size_t before = qm::HeldTextBuffers();
  for (int r = 1; r <= 20; ++r) {
    std::vector<std::unique_ptr<NodeHandle>> owned;
    {
      std::unique_lock<std::mutex> lock(mutex);
      handles.clear();
      for (int i = 0; i < 3; ++i) {
        owned.push_back(std::make_unique<NodeHandle>());
        owned.back()->serial = 1000 + uint64_t(r) * 10 + uint64_t(i);
        handles.push_back(owned.back().get());
      }
      done = 0;
      round = r;
      cv.notify_all();
      cv.wait(lock, [&] { return done == kThreads; });
    }
    EXPECT_EQ(qm::HeldTextBuffers(), before + 3 * kThreads) << r;
    // Each thread kept its own text.
    qm::HandleTexts& mine = qm::TextsOf(handles[0]);
    EXPECT_TRUE(mine.statusText.empty());
    EXPECT_EQ(qm::HeldTextBuffers(), before + 3 * kThreads + 1);
    for (auto& h : owned) qm::DropTextsOf(h.get());
    // The pool threads are still alive and hold nothing of the destroyed handles.
    EXPECT_EQ(qm::HeldTextBuffers(), before) << r;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  cv.notify_all();
  for (auto& th : pool) th.join();
}

// A thread's buffers go with the thread.
TEST(HandleTexts, AnEndedThreadsBuffersGoWithIt) {
  NodeHandle handle;
  handle.serial = 99;
  const size_t before = qm::HeldTextBuffers();
  std::thread([&] {
    qm::TextsOf(&handle).statusText = "x";
    EXPECT_EQ(qm::HeldTextBuffers(), before + 1);
  }).join();
  EXPECT_EQ(qm::HeldTextBuffers(), before);
}

}  // namespace
