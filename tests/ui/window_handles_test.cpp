// Posts through the window-handle table: delivery with the payload, and a payload freed whenever the window is
// gone, whichever thread posts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ui/text_helpers.h"
#include "ui/window_handles.h"

namespace {

// Number of payloads alive now. Atomic because worker threads create payloads and free refused
// ones while the main thread frees others.
std::atomic<int> liveCounted{0};

// A payload that counts itself, so a leak leaves liveCounted above zero and a double free takes it
// below. The tests pass it by unique_ptr; a copy would count down without having counted up.
struct Counted {
  int value;
  explicit Counted(int v) : value(v) { ++liveCounted; }
  ~Counted() { --liveCounted; }
};

// Must differ from WM_APP_LOG_LINE, because customEvent chooses the payload type by this number
// alone.
constexpr int WM_APP_TEST = WM_APP + 7;

// A window that records what is delivered to it, in order of arrival, for the tests to compare.
class Receiver : public QWidget {
 public:
  ScopedWindowHandle handle{this};
  std::vector<int> values;
  std::vector<intptr_t> params;
  std::vector<QString> lines;
  // The handle is released first, while the vectors and the QWidget base still exist, so later
  // posts are refused before anything is torn down.
  ~Receiver() override { handle.Release(); }

 protected:
  void customEvent(QEvent* event) override {
    auto* app = static_cast<AppEvent*>(event);
    // Recorded for every message, so a post without a payload still leaves a trace here.
    params.push_back(app->WParam());
    if (app->Message() == WM_APP_TEST) {
      // Payload only lends the object, which is freed with the event. TakePayload below moves the
      // string out, and it is freed at the end of that branch.
      if (Counted* c = app->Payload<Counted>()) values.push_back(c->value);
    } else if (app->Message() == WM_APP_LOG_LINE) {
      std::unique_ptr<QString> line = app->TakePayload<QString>();
      if (line) lines.push_back(*line);
    }
  }
};

TEST(WindowHandlesTest, PostReachesTheWindowWithItsPayload) {
  Receiver window;
  WindowHandle h = window.handle.Get();
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(HandleOf(&window), h);
  EXPECT_TRUE(PostAppMessage(h, WM_APP_TEST, 42, std::make_unique<Counted>(5)));
  EXPECT_TRUE(PostAppMessage(h, WM_APP_TEST, 43));
  EXPECT_EQ(liveCounted.load(), 1) << "queued with the event";
  // Delivers the queue at once on this thread, so no event loop has to run.
  QCoreApplication::sendPostedEvents(&window);
  EXPECT_EQ(window.values, std::vector<int>{5});
  EXPECT_EQ(window.params, (std::vector<intptr_t>{42, 43}));
  EXPECT_EQ(liveCounted.load(), 0) << "freed with the delivered event";
}

TEST(WindowHandlesTest, PostToAGoneHandleFailsAndFreesThePayload) {
  WindowHandle h;
  {
    Receiver window;
    h = window.handle.Get();
  }
  EXPECT_FALSE(IsWindow(h));
  // The payload was moved into the call, so a refused post has to free it; handle 0 is refused in
  // the same way.
  EXPECT_FALSE(PostAppMessage(h, WM_APP_TEST, 1, std::make_unique<Counted>(1)));
  EXPECT_FALSE(PostAppMessage(0, WM_APP_TEST, 1, std::make_unique<Counted>(2)));
  EXPECT_EQ(liveCounted.load(), 0);
  // A new window never gets an old number.
  Receiver next;
  EXPECT_NE(next.handle.Get(), h);
}

TEST(WindowHandlesTest, WindowDestroyedWithPostsQueuedFreesThem) {
  auto window = std::make_unique<Receiver>();
  WindowHandle h = window->handle.Get();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostAppMessage(h, WM_APP_TEST, i, std::make_unique<Counted>(i)));
  EXPECT_EQ(liveCounted.load(), 3);
  // Destroying the receiver discards its queued events and their payloads, so the count drops from
  // 3 to 0 with nothing delivered.
  window.reset();
  EXPECT_EQ(liveCounted.load(), 0);
  QCoreApplication::sendPostedEvents();
}

TEST(WindowHandlesTest, WorkerThreadsPostWhileTheWindowGoes) {
  auto window = std::make_unique<Receiver>();
  WindowHandle h = window->handle.Get();
  std::atomic<bool> go{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest, captured by reference,
    // outlives the joins.
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        if (PostAppMessage(h, WM_APP_TEST, t, std::make_unique<Counted>(i))) ++accepted;
      }
    });
  }
  go = true;
  // Deliver some while the workers post, then destroy the window under them.
  for (int i = 0; i < 20; ++i) QCoreApplication::sendPostedEvents(window.get());
  // Read before the window goes, since the vector goes with it.
  size_t delivered = window->values.size();
  window.reset();
  for (std::thread& w : workers) w.join();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(liveCounted.load(), 0);
  // Posts still queued at destruction count as accepted but were not delivered, hence at most and
  // not equal.
  EXPECT_LE(delivered, static_cast<size_t>(accepted.load()));
}

TEST(WindowHandlesTest, EngineLogLinesReachTheMainWindowOrAreDropped) {
  auto window = std::make_unique<Receiver>();
  // The callback's user pointer carries the handle number, not the window's address, so a late
  // line is looked up instead of dereferenced.
  void* user = reinterpret_cast<void*>(window->handle.Get());
  std::thread engine([user] {
    PostEngineLogLine(3, "TUN 读取失败", user);
    // A null text still arrives, as an empty line; the null user below means handle 0, and that
    // line is dropped.
    PostEngineLogLine(1, nullptr, user);
  });
  engine.join();
  PostEngineLogLine(2, "ignored", nullptr);
  QCoreApplication::sendPostedEvents(window.get());
  ASSERT_EQ(window->lines.size(), 2u);
  EXPECT_EQ(window->lines[0], QStringLiteral("TUN 读取失败"));
  EXPECT_TRUE(window->lines[1].isEmpty());
  EXPECT_EQ(window->params, (std::vector<intptr_t>{3, 1}));
  window.reset();
  // After the window is gone the line is dropped; the ASan build shows that nothing leaks.
  PostEngineLogLine(1, "after close", user);
  QCoreApplication::sendPostedEvents();
}

}  // namespace
