// The main window's worker threads and their bounded teardown.
#include "console/mainwnd/worker_set.h"

#include <chrono>

WorkerSet::WorkerSet() : state_(std::make_shared<State>()) {}

WorkerSet::~WorkerSet() { Close(0); }

bool WorkerSet::Start(std::function<void()> job) {
  Reap();
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  std::shared_ptr<State> state = state_;
  std::thread thread;
  try {
    thread = std::thread([state, done, job = std::move(job)]() mutable {
      job();
      // The job's captures go before the worker counts as finished, so nothing it held outlives the wait.
      job = nullptr;
      std::lock_guard<std::mutex> lock(state->mutex);
      *done = true;
      --state->running;
      state->idle.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->running;
    state_->idle.notify_all();
    return false;
  }
  std::lock_guard<std::mutex> lock(workersLock_);
  workers_.push_back(Worker{std::move(thread), std::move(done)});
  return true;
}

void WorkerSet::Reap() {
  std::vector<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

bool WorkerSet::Close(int boundMs) {
  bool allDone;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    allDone = state_->idle.wait_for(lock, std::chrono::milliseconds(boundMs > 0 ? boundMs : 0),
                                    [&] { return state_->running == 0; });
  }
  Reap();
  std::lock_guard<std::mutex> lock(workersLock_);
  // Whatever is still running after the bound holds only the shared state; it may finish on its own.
  for (auto& w : workers_) w.thread.detach();
  workers_.clear();
  return allDone;
}

bool WorkerSet::IsClosed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closed;
}

int WorkerSet::Running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}
