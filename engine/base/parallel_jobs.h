// ParallelJobs: a few worker threads that take jobs off the thread that made them, for work that parallelises
// (sealing and opening datagrams). The owner submits jobs in its own order, keeps them, and collects each with
// Finish in that order: a job no worker has started yet runs on the owner itself, so a lone job never waits for
// a worker to wake up and nothing depends on the workers being there at all.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {

class ParallelJobs {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    virtual void Run() = 0;

   private:
    friend class ParallelJobs;
    enum State : int { kIdle, kQueued, kRunning, kDone };
    std::atomic<int> state_{kIdle};
  };

  explicit ParallelJobs(std::string threadName) : threadName_(std::move(threadName)) {}
  ~ParallelJobs();
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  // Starts `workers` threads (none: every job runs on its owner). False when a thread could not be started
  // (those started are stopped again).
  bool Start(size_t workers);
  // Stops and joins the workers; jobs still queued then run on their owners when finished.
  void Stop();
  size_t Workers() const { return workerCount_.load(std::memory_order_relaxed); }

  // Queues the job (it must not be queued already and must stay alive until Finish returns). `wake` rouses an
  // idle worker for it; without, it waits for a worker that is awake anyway or for its owner.
  void Submit(Job& job, bool wake = true);
  // Returns once the job has run: at once on the calling thread when no worker has taken it, else after the
  // worker is done. Afterwards no worker touches the job any more and it may be submitted again.
  void Finish(Job& job);
  // Runs the job on the calling thread when no worker has taken it yet. True when it has run (here, or by a
  // worker that is done); false while a worker runs it.
  bool RunIfQueued(Job& job);
  // Whether the submitted job has run (Finish then returns at once).
  static bool Done(const Job& job) { return job.state_.load(std::memory_order_acquire) == Job::kDone; }

  // The number of workers a pool gets on this machine: QUELMORA_CRYPTO_WORKERS when set (0..8), else a quarter of
  // the processors, at least one and at most four; none on a machine with two processors or fewer.
  static size_t DefaultWorkers();

 private:
  void Run();

  const std::string threadName_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<size_t> workerCount_{0};
  // Owners waiting for a worker's job.
  std::mutex doneMutex_;
  std::condition_variable done_;
};

}  // namespace qm
