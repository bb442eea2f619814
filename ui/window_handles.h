// The process-wide table of live window handles and the posted private messages that go through it: the only
// way another thread reaches a window. A handle is a number that is never reused; the window registers itself
// when it is created and leaves the table first thing when it is destroyed.
#pragma once
#include <QEvent>
#include <QObject>
#include <cstdint>
#include <memory>

using WindowHandle = uintptr_t;

// Private messages are numbered from here (event type QEvent::User + n).
constexpr int WM_APP = QEvent::User;
// An engine log line: wParam the level, payload a QString.
constexpr int WM_APP_LOG_LINE = WM_APP + 1;

// A posted private message. The event owns its payload: it is freed with the event, whether the receiver took it,
// the post failed, or the receiver was destroyed with the event still queued.
class AppEvent : public QEvent {
 public:
  AppEvent(int message, intptr_t wParam) : QEvent(static_cast<QEvent::Type>(message)), wParam_(wParam) {}
  ~AppEvent() override = default;

  int Message() const { return static_cast<int>(type()); }
  intptr_t WParam() const { return wParam_; }

  template <class T>
  void SetPayload(std::unique_ptr<T> payload) {
    payload_ = payload ? std::make_unique<Holder<T>>(std::move(payload)) : nullptr;
  }
  // The payload when it is of type T, else null; it stays owned by the event.
  template <class T>
  T* Payload() const {
    auto* holder = dynamic_cast<Holder<T>*>(payload_.get());
    return holder ? holder->value.get() : nullptr;
  }
  // Takes the payload over; the event no longer frees it.
  template <class T>
  std::unique_ptr<T> TakePayload() {
    auto* holder = dynamic_cast<Holder<T>*>(payload_.get());
    if (!holder) return nullptr;
    std::unique_ptr<T> value = std::move(holder->value);
    payload_.reset();
    return value;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    explicit Holder(std::unique_ptr<T> v) : value(std::move(v)) {}
    std::unique_ptr<T> value;
  };
  intptr_t wParam_;
  std::unique_ptr<HolderBase> payload_;
};

// Enters the object into the table and returns its new handle (never 0). Call on the object's own thread.
WindowHandle RegisterWindow(QObject* window);
// Removes the handle; posts to it fail from then on. Call before the object is destroyed.
void UnregisterWindow(WindowHandle handle);
// Whether the handle names a live window.
bool IsWindow(WindowHandle handle);
// The handle of a registered object, 0 when it has none.
WindowHandle HandleOf(const QObject* window);

// Queues the event for the window; false when the handle is gone, and then the event (its payload with it) is freed
// here. Safe from any thread.
bool PostAppEvent(WindowHandle handle, std::unique_ptr<AppEvent> event);
bool PostAppMessage(WindowHandle handle, int message, intptr_t wParam);
template <class T>
bool PostAppMessage(WindowHandle handle, int message, intptr_t wParam, std::unique_ptr<T> payload) {
  auto event = std::make_unique<AppEvent>(message, wParam);
  event->SetPayload(std::move(payload));
  return PostAppEvent(handle, std::move(event));
}

// A window's entry in the table for as long as this member lives. Declare it as the window's first member and call
// Release() at the top of the window's destructor, so no post reaches a half-destroyed window.
class ScopedWindowHandle {
 public:
  explicit ScopedWindowHandle(QObject* window) : handle_(RegisterWindow(window)) {}
  ~ScopedWindowHandle() { Release(); }
  ScopedWindowHandle(const ScopedWindowHandle&) = delete;
  ScopedWindowHandle& operator=(const ScopedWindowHandle&) = delete;
  WindowHandle Get() const { return handle_; }
  void Release() {
    if (handle_) UnregisterWindow(handle_);
    handle_ = 0;
  }

 private:
  WindowHandle handle_;
};
