// The tick's adapter retry inside a network namespace of the test's own: failed switch-ons double the delay up to
// a minute, and no retry comes before the delay has passed; a deleted device is closed and reopened, and an
// address moved by the controller reaches the device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter_constants.h"
#include "engine/base/engine_log.h"
#include "engine/json/json_value.h"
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


// The IPv4 addresses `ip` lists for the adapter, or "absent" when there is no such device.
std::string AdapterAddresses() {
  const std::string command = std::string("ip -4 -o addr show dev ") + kTapConnectionName + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "absent";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) {
    const std::string line = buf;
    const size_t inet = line.find("inet ");
    if (inet == std::string::npos) continue;
    const size_t start = inet + 5;
    out += line.substr(start, line.find(' ', start) - start) + ";";
  }
  return pclose(p) == 0 ? out : "absent";
}

TEST(NetworkTickAdapter, ADeletedDeviceIsReopenedAndAMovedAddressIsApplied) {
  QM_SKIP_UNLESS_NETNS();
  qmtest::NetnsLab lab;
  std::string err;
  const std::string ns = lab.AddNamespace("tapgone", &err);
  ASSERT_FALSE(ns.empty()) << err;
  char pattern[] = "/tmp/qm-tick-adapter-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::string first, afterDelete, reopened, moved, lastError;
  bool closedAfterDelete = false, runningAfterRetry = false, runningAfterMove = false;
  lab.RunIn(ns, [&] {
    Node node;
    std::string error;
    if (!node.Init(dir, error)) return;
    NetworkConfig config;
    config.id = "8056c2e21c000005";
    config.ip = "10.147.20.5";
    config.prefix = 24;
    Network net(&node, config);
    net.Start();
    {
      std::lock_guard<std::mutex> lock(net.mutex);
      net.authorized = true;
      net.lastBaselineSaveMs = kNow * 2;
    }
    uint64_t now = kNow;
    net.Tick(now);
    first = AdapterAddresses();
    std::system((std::string("ip link del ") + kTapConnectionName).c_str());
    afterDelete = AdapterAddresses();
    // The reader thread clears the running flag first and records the reason after it: wait for both.
    auto reason = [&] {
      std::lock_guard<std::mutex> lock(net.mutex);
      return net.lastError;
    };
    for (int i = 0; i < 200 && (net.tunRunning.load() || reason().empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    closedAfterDelete = !net.tunRunning.load();
    lastError = reason();
    now += 120000;
    net.Tick(now);
    runningAfterRetry = net.tunRunning.load();
    reopened = AdapterAddresses();
    JsonValue update = JsonValue::MakeObject();
    update.SetString("ip", "10.147.20.9");
    net.ApplyControllerState(update, JsonValue());
    net.Tick(now + 1000);
    runningAfterMove = net.tunRunning.load();
    moved = AdapterAddresses();
    net.Stop();
  });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(first, "10.147.20.5/24;");
  EXPECT_EQ(afterDelete, "absent");
  EXPECT_TRUE(closedAfterDelete) << "repeated read errors close the device";
  EXPECT_NE(lastError.find("网卡读取连续失败"), std::string::npos) << lastError;
  EXPECT_TRUE(runningAfterRetry);
  EXPECT_EQ(reopened, "10.147.20.5/24;") << "the tick's retry opened a new device";
  EXPECT_TRUE(runningAfterMove);
  EXPECT_EQ(moved, "10.147.20.9/24;") << "the new address only";
}

}  // namespace
}  // namespace qm
