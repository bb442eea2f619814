// ParallelJobs: jobs run exactly once, on a worker or on their owner, and are collected in the owner's order.
#include "engine/base/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qm::ParallelJobs;

// Fills its block with a pattern derived from its number and remembers which thread did it.
struct FillJob final : ParallelJobs::Job {
  std::vector<uint32_t> block = std::vector<uint32_t>(4096);
  uint32_t number = 0;
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  void Run() override {
    for (size_t i = 0; i < block.size(); ++i) block[i] = number * 2654435761u + static_cast<uint32_t>(i);
    ranOn = std::this_thread::get_id();
    runs.fetch_add(1);
  }
};

bool Filled(const FillJob& job) {
  for (size_t i = 0; i < job.block.size(); ++i) {
    if (job.block[i] != job.number * 2654435761u + static_cast<uint32_t>(i)) return false;
  }
  return true;
}

TEST(ParallelJobs, EveryJobRunsOnceWhateverTheWorkersAndWakeUps) {
  struct Case {
    size_t workers;
    bool wake;
    size_t inFlight;  // jobs submitted before the oldest is finished
  };
  const Case cases[] = {{0, true, 1}, {0, false, 8}, {1, true, 1}, {1, true, 8}, {3, true, 8},
                        {3, false, 8}, {4, true, 3}, {8, true, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, wake " << c.wake << ", " << c.inFlight);
    ParallelJobs pool("qm-test-jobs");
    ASSERT_TRUE(pool.Start(c.workers));
    EXPECT_EQ(pool.Workers(), c.workers);
    std::vector<std::unique_ptr<FillJob>> ring;
    for (size_t i = 0; i < c.inFlight; ++i) ring.push_back(std::make_unique<FillJob>());
    // Round after round through the ring, as the receive and TUN threads use it: the same jobs submitted again.
    uint64_t head = 0, tail = 0;
    size_t onWorkers = 0, onOwner = 0;
    const uint32_t total = 400;
    for (uint32_t n = 0; n < total; ++n) {
      if (tail - head == c.inFlight) {
        FillJob& oldest = *ring[head % c.inFlight];
        pool.Finish(oldest);
        EXPECT_TRUE(ParallelJobs::Done(oldest));
        EXPECT_TRUE(Filled(oldest)) << oldest.number;
        (oldest.ranOn == std::this_thread::get_id() ? onOwner : onWorkers) += 1;
        ++head;
      }
      FillJob& job = *ring[tail % c.inFlight];
      job.number = n;
      job.runs = 0;
      pool.Submit(job, c.wake);
      ++tail;
    }
    while (head < tail) {
      FillJob& oldest = *ring[head % c.inFlight];
      pool.Finish(oldest);
      EXPECT_TRUE(Filled(oldest));
      EXPECT_EQ(oldest.runs.load(), 1);
      (oldest.ranOn == std::this_thread::get_id() ? onOwner : onWorkers) += 1;
      ++head;
    }
    EXPECT_EQ(onOwner + onWorkers, total);
    // Without workers everything runs on the owner.
    if (c.workers == 0) {
      EXPECT_EQ(onWorkers, 0u);
    }
    pool.Stop();
  }
}

TEST(ParallelJobs, WorkersTakeQueuedJobsAndStopLeavesTheRestToTheOwner) {
  ParallelJobs pool("qm-test-jobs");
  ASSERT_TRUE(pool.Start(2));
  // A job that a worker surely runs: the owner waits until it is done before finishing it.
  FillJob early;
  early.number = 7;
  pool.Submit(early, true);
  for (int i = 0; i < 2000 && !ParallelJobs::Done(early); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ParallelJobs::Done(early));
  EXPECT_NE(early.ranOn, std::this_thread::get_id());
  pool.Finish(early);
  EXPECT_EQ(early.runs.load(), 1);
  EXPECT_TRUE(Filled(early));
  // After a stop, queued jobs are run by their owner when finished.
  pool.Stop();
  EXPECT_EQ(pool.Workers(), 0u);
  FillJob late;
  late.number = 9;
  pool.Submit(late, true);
  EXPECT_FALSE(ParallelJobs::Done(late));
  pool.Finish(late);
  EXPECT_EQ(late.runs.load(), 1);
  EXPECT_EQ(late.ranOn, std::this_thread::get_id());
  EXPECT_TRUE(Filled(late));
  // Started again, the pool works as before.
  ASSERT_TRUE(pool.Start(1));
  FillJob again;
  again.number = 11;
  pool.Submit(again, true);
  pool.Finish(again);
  EXPECT_TRUE(Filled(again));
  EXPECT_EQ(again.runs.load(), 1);
}

TEST(ParallelJobs, WorkerCountFollowsTheSettingWithinBounds) {
  struct Case {
    const char* value;
    bool fixed;  // the setting is taken
    size_t workers;
  };
  const Case cases[] = {{"0", true, 0}, {"3", true, 3}, {"8", true, 8}, {"9", false, 0},
                        {"-1", false, 0}, {"two", false, 0}, {"", false, 0}, {"2x", false, 0}};
  const char* saved = std::getenv("QUELMORA_CRYPTO_WORKERS");
  const std::string keep = saved ? saved : "";
  unsetenv("QUELMORA_CRYPTO_WORKERS");
  const size_t byMachine = ParallelJobs::DefaultWorkers();
  EXPECT_LE(byMachine, 4u);
  if (std::thread::hardware_concurrency() > 2) {
    EXPECT_GE(byMachine, 1u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("QUELMORA_CRYPTO_WORKERS", c.value, 1);
    EXPECT_EQ(ParallelJobs::DefaultWorkers(), c.fixed ? c.workers : byMachine);
  }
  if (saved) {
    setenv("QUELMORA_CRYPTO_WORKERS", keep.c_str(), 1);
  } else {
    unsetenv("QUELMORA_CRYPTO_WORKERS");
  }
}

}  // namespace
