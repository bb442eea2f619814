// The per-thread text buffers of the C interface's handles, and their removal from every thread when a handle goes.
#include <map>
#include <mutex>
#include <set>

#include "services/capi/node_handle.h"

namespace qm {
namespace {

// One thread's buffers, by handle serial. Its mutex lets a destroying thread erase entries of another thread.
struct ThreadTexts {
  std::mutex mutex;
  std::map<uint64_t, HandleTexts> texts;
};

// Every live thread's table. Never destroyed: threads may end after the process's static destructors ran.
struct TextRegistry {
  std::mutex mutex;  // taken before any thread's own mutex
  std::set<ThreadTexts*> threads;
};

TextRegistry& Registry() {
  static TextRegistry* registry = new TextRegistry();
  return *registry;
}

// Registers the thread's table at its first use and takes it out when the thread ends.
struct ThreadTextsEntry {
  ThreadTexts table;
  ThreadTextsEntry() {
    TextRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.threads.insert(&table);
  }
  ~ThreadTextsEntry() {
    TextRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.threads.erase(&table);
  }
};

thread_local ThreadTextsEntry t_texts;

}  // namespace

HandleTexts& TextsOf(const NodeHandle* handle) {
  std::lock_guard<std::mutex> lock(t_texts.table.mutex);
  // Map entries stay where they are when others are added or erased, so the reference outlives the lock.
  return t_texts.table.texts[handle->serial];
}

void DropTextsOf(const NodeHandle* handle) {
  TextRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (ThreadTexts* table : r.threads) {
    std::lock_guard<std::mutex> tableLock(table->mutex);
    table->texts.erase(handle->serial);
  }
}

size_t HeldTextBuffers() {
  TextRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  size_t n = 0;
  for (ThreadTexts* table : r.threads) {
    std::lock_guard<std::mutex> tableLock(table->mutex);
    n += table->texts.size();
  }
  return n;
}

}  // namespace qm
