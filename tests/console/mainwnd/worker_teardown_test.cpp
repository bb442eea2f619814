// Teardown with workers in flight: joins and broadcasts stuck in the service, an update check, and engine lines
// posted while and after the window goes. Nothing a worker touches may be gone under it (run under ASan and TSan).
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/worker_set.h"
#include "ui/text_helpers.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

TEST(WorkerSet, CloseWaitsWithABoundAndLetsTheRestFinishOnSharedState) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerSet set;
    ASSERT_TRUE(set.Start([finished] { ++*finished; }));
    ASSERT_TRUE(set.Start([finished, release] {
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++*finished;
    }));
    EXPECT_FALSE(set.Close(100));
    EXPECT_TRUE(set.IsClosed());
    EXPECT_FALSE(set.Start([finished] { ++*finished; }));
  }
  EXPECT_EQ(finished->load(), 1);
  *release = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (finished->load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished->load(), 2);

  WorkerSet quick;
  ASSERT_TRUE(quick.Start([] {}));
  EXPECT_TRUE(quick.Close(2000));
  EXPECT_EQ(quick.Running(), 0);
}

class WorkerTeardownTest : public MainFrameFixture {};

TEST_F(WorkerTeardownTest, WindowGoesWhileWorkersAreInsideTheBackend) {
  ServiceAnswersHello();
  fake_.Script("join", ServiceAction::Reply(R"({"ok":true})", 1500));
  fake_.Script("broadcast", ServiceAction::Reply(R"({"ok":true})", 1500));
  CMainFrame& f = MakeFrame();
  const WindowHandle handle = f.Handle();

  auto done = std::make_shared<std::atomic<int>>(0);
  auto postsAccepted = std::make_shared<std::atomic<int>>(0);
  constexpr int kJoins = 4;
  for (int i = 0; i < kJoins; ++i) {
    ASSERT_TRUE(f.StartWorker([done, postsAccepted](std::shared_ptr<ServiceBackend> backend, WindowHandle w) {
      int rc = backend->Join(U("5a1c00e2b4d6f801"), U("设备"));
      auto line = std::make_unique<QString>(rc == 0 ? U("加入网络成功") : U("加入网络失败：") + backend->LastError());
      if (PostAppMessage(w, WM_APP_LOG_LINE, rc == 0 ? 1 : 3, std::move(line))) ++*postsAccepted;
      ++*done;
    }));
  }
  ASSERT_TRUE(f.StartWorker([done, postsAccepted](std::shared_ptr<ServiceBackend> backend, WindowHandle w) {
    int rc = backend->Broadcast(U("5a1c00e2b4d6f801"), U("大家好"));
    if (PostAppMessage(w, WM_APP_LOG_LINE, rc == 0 ? 1 : 3, std::make_unique<QString>(U("广播结果"))))
      ++*postsAccepted;
    ++*done;
  }));
  f.StartUpdateCheck(true, false);
  // An engine thread that keeps logging while the window goes.
  std::atomic<bool> stopLogging{false};
  std::thread logger([&] {
    while (!stopLogging) {
      PostEngineLogLine(3, "连接中断", reinterpret_cast<void*>(handle));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(fake_.WaitForRequests(RequestsOf("hello") + RequestsOf("status") + kJoins + 1, 5000));

  const auto start = std::chrono::steady_clock::now();
  frame_.reset();  // teardown with every worker still inside the service
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the teardown waits only for its bound";
  EXPECT_FALSE(IsWindow(handle));
  stopLogging = true;
  logger.join();

  // The workers finish on the backend they share, and their results are freed by the failed posts.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done->load() == kJoins + 1; }, 15000));
  EXPECT_EQ(postsAccepted->load(), 0);
  QCoreApplication::processEvents();
  // A worker cannot be started once the window is gone; the events still queued went with the window.
  PostEngineLogLine(3, "连接中断", reinterpret_cast<void*>(handle));
}

TEST_F(WorkerTeardownTest, QueuedMessagesOfAClosedWindowAreFreed) {
  ServiceAnswersHello();
  CMainFrame& f = MakeFrame();
  const WindowHandle handle = f.Handle();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(PostAppMessage(handle, WM_APP_LOG_LINE, 3, std::make_unique<QString>(U("排队的连接行"))));
  frame_.reset();  // 50 events still queued for the destroyed receiver
  QCoreApplication::processEvents();
  EXPECT_FALSE(PostAppMessage(handle, WM_APP_LOG_LINE, 3, std::make_unique<QString>(U("晚到的行"))));
}
