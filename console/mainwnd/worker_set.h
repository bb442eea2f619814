// The main window's short-lived worker threads (join, reconnect, broadcast, file sending, update check). A worker
// holds only shared state: the backend by shared ownership and the window's handle, through which it posts its
// result. Closing the set refuses new workers and waits for the running ones with a bound; a worker still running
// after the bound is let go and finishes on its shared state alone.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerSet {
 public:
  WorkerSet();
  ~WorkerSet();
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Runs the job on a thread of its own; false once the set is closed or when no thread could be started.
  bool Start(std::function<void()> job);
  // Refuses new workers and waits up to boundMs for the running ones; true when none is left running. The ones
  // still running are detached. A second call only waits again.
  bool Close(int boundMs);
  bool IsClosed() const;
  int Running() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by State::mutex
  };
  // Joins the workers that have finished; the caller holds no lock.
  void Reap();

  std::shared_ptr<State> state_;
  std::mutex workersLock_;
  std::vector<Worker> workers_;
};
