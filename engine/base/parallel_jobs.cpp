/*
 * Runs jobs on a small pool while letting their owner take back any that no worker has begun.
 * Submit puts a pointer in the queue; a worker in Run and the owner in Finish then compete for it
 * under mutex_, and whoever moves its state from queued to running executes it. Completion is
 * published through that state, with doneMutex_ and done_ for owners that have to sleep.
 */
#include "engine/base/parallel_jobs.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "engine/base/thread_name.h"

namespace qm {

ParallelJobs::~ParallelJobs() { Stop(); }

bool ParallelJobs::Start(size_t workers) {
  // Joins earlier workers first, so a restart replaces the pool rather than adding to it.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  try {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    Stop();
    return false;
  }
  workerCount_.store(threads_.size(), std::memory_order_relaxed);
  return true;
}

// A job already running is completed before the join; queued ones are left in the queue for their
// owners or for workers of a later Start.
void ParallelJobs::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  workerCount_.store(0, std::memory_order_relaxed);
}

void ParallelJobs::Submit(Job& job, bool wake) {
  job.state_.store(Job::kQueued, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(&job);
  }
  if (wake && workerCount_.load(std::memory_order_relaxed) > 0) wake_.notify_one();
}

void ParallelJobs::Finish(Job& job) {
  if (RunIfQueued(job)) return;
  // A worker has it: a job is short, so a brief spin usually sees it end without sleeping.
  for (int i = 0; i < 200 && !Done(job); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (Done(job)) return;
  std::unique_lock<std::mutex> lock(doneMutex_);
  done_.wait(lock, [&] { return Done(job); });
}

bool ParallelJobs::RunIfQueued(Job& job) {
  bool mine = false;
  {
    // Taking a job and removing it from the queue happen together, so no worker can hold a stale pointer to it.
    std::lock_guard<std::mutex> lock(mutex_);
    int queued = Job::kQueued;
    if (job.state_.compare_exchange_strong(queued, Job::kRunning, std::memory_order_acquire)) {
      mine = true;
      auto it = std::find(queue_.begin(), queue_.end(), &job);
      if (it != queue_.end()) queue_.erase(it);
    }
  }
  if (mine) {
    job.Run();
    job.state_.store(Job::kDone, std::memory_order_release);
    return true;
  }
  // Not queued any more: either finished or still running on a worker.
  return Done(job);
}

void ParallelJobs::Run() {
  SetThreadName(threadName_.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job* job = queue_.front();
    queue_.pop_front();
    int queued = Job::kQueued;
    if (!job->state_.compare_exchange_strong(queued, Job::kRunning, std::memory_order_acquire)) continue;
    // More queued jobs than this worker: another one may help.
    if (!queue_.empty()) wake_.notify_one();
    lock.unlock();
    job->Run();
    {
      // Storing under doneMutex_ keeps the change from falling between an owner's check and its
      // sleep, which would lose the wake-up. After the store the owner may reuse or destroy the
      // job, so only pool members are touched from here.
      std::lock_guard<std::mutex> doneLock(doneMutex_);
      job->state_.store(Job::kDone, std::memory_order_release);
    }
    done_.notify_all();
    lock.lock();
  }
}

size_t ParallelJobs::DefaultWorkers() {
  if (const char* text = std::getenv("QUELMORA_CRYPTO_WORKERS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 0 && n <= 8) return static_cast<size_t>(n);
  }
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors <= 2) return 0;
  // 4 processors give 1 worker, 12 give 3, and 32 are held to 4.
  return std::clamp<size_t>(processors / 4, 1, 4);
}

}  // namespace qm
