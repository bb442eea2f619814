// The handle table under one mutex; a post is queued while the mutex holds the window in the table.
#include "ui/window_handles.h"

#include <QCoreApplication>
#include <mutex>
#include <unordered_map>

namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<WindowHandle, QObject*> windows;
  WindowHandle next = 0x10000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable();  // outlives every window, even those freed at exit
  return *table;
}

}  // namespace

WindowHandle RegisterWindow(QObject* window) {
  if (!window) return 0;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  WindowHandle handle = t.next;
  t.next += 4;
  t.windows[handle] = window;
  return handle;
}

void UnregisterWindow(WindowHandle handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.windows.erase(handle);
}

bool IsWindow(WindowHandle handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.windows.count(handle) != 0;
}

WindowHandle HandleOf(const QObject* window) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (const auto& [handle, object] : t.windows) {
    if (object == window) return handle;
  }
  return 0;
}

bool PostAppEvent(WindowHandle handle, std::unique_ptr<AppEvent> event) {
  if (!event) return false;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.windows.find(handle);
  if (it == t.windows.end()) return false;  // the event and its payload are freed on return
  // The window cannot leave the table, and so cannot be destroyed, while we hold the lock; once queued, Qt frees
  // the event if the window goes before it is delivered.
  QCoreApplication::postEvent(it->second, event.release());
  return true;
}

bool PostAppMessage(WindowHandle handle, int message, intptr_t wParam) {
  return PostAppEvent(handle, std::make_unique<AppEvent>(message, wParam));
}
