// The tick's adapter retry inside a network namespace of the test's own: failed switch-ons double the delay up to
// a minute, and no retry comes before the delay has passed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/netns/netns_lab.h"

namespace qm {
namespace {

using qmtest::CaptureLog;
using qmtest::LogCount;

constexpr uint64_t kNow = 10000000;  // the test's own clock: nothing here is stamped by a send

TEST(NetworkTickAdapter, FailedSwitchOnsDoubleTheRetryDelayUpToAMinute) {
  QM_SKIP_UNLESS_NETNS();
  SetLogSink(CaptureLog, nullptr);
  qmtest::NetnsLab lab;
  std::string err;
  const std::string ns = lab.AddNamespace("tick", &err);
  ASSERT_FALSE(ns.empty()) << err;
  char pattern[] = "/tmp/qm-tick-adapter-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::vector<uint64_t> delays;
  size_t earlyAttempts = 99, dueAttempts = 99;
  lab.RunIn(ns, [&] {
    Node node;
    std::string error;
    if (!node.Init(dir, error)) return;
    NetworkConfig config;
    config.id = "8056c2e21c000004";
    config.ip = "10.147.20.5";
    config.prefix = 33;  // refused by the adapter: every switch-on fails after the interface was opened
    Network net(&node, config);
    net.Start();
    {
      std::lock_guard<std::mutex> lock(net.mutex);
      net.authorized = true;
      net.lastBaselineSaveMs = kNow * 2;
    }
    uint64_t now = kNow;
    for (int i = 0; i < 7; ++i) {
      net.Tick(now);
      delays.push_back(net.adapterRetryDelayMs);
      now += net.adapterRetryDelayMs + 1;
    }
    // A retry is not due before the delay has passed: no attempt then (no failure line), one when it is due.
    const size_t failures = LogCount("启用网卡失败: ");
    net.Tick(now - 2);
    earlyAttempts = LogCount("启用网卡失败: ") - failures;
    net.Tick(now);
    dueAttempts = LogCount("启用网卡失败: ") - failures - earlyAttempts;
  });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(delays, (std::vector<uint64_t>{6000, 12000, 24000, 48000, 60000, 60000, 60000}));
  EXPECT_EQ(earlyAttempts, 0u);
  EXPECT_EQ(dueAttempts, 1u);
  EXPECT_GE(LogCount("启用网卡失败: "), 7u);
  SetLogSink(nullptr, nullptr);
}

}  // namespace
}  // namespace qm
