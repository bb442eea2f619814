// The log sink, the 2046-byte line cut and the occurrence thinning rule.
#include "engine/base/engine_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Installs callbacks that append each level and text to a Captured on the test's stack, reached
// through the user pointer, and compares what arrived. The log output is shared by the whole
// process, so each test that installs a callback removes it before its Captured goes out of scope.
struct Captured {
  std::vector<std::pair<uint32_t, std::string>> lines;
};

void Capture(uint32_t level, const char* text, void* user) {
  static_cast<Captured*>(user)->lines.emplace_back(level, text);
}

void HostCapture(int level, const char* text, void* user) {
  static_cast<Captured*>(user)->lines.emplace_back(static_cast<uint32_t>(level), text);
}

}  // namespace

TEST(EngineLog, SinkReceivesFormattedLinesCutAt2046Bytes) {
  qm::SetLogSink(nullptr, nullptr);
  qm::EngineLog(qm::Error, "dropped %d", 1);  // no sink: no effect

  Captured cap;
  qm::SetLogSink(&Capture, &cap);
  qm::EngineLog(qm::Warning, "会话 %s %d", "abc", 7);
  // 3000 bytes are well over the limit, so exactly 2046 must arrive and the rest is dropped, not
  // sent as a second line.
  std::string longLine(3000, 'x');
  qm::EngineLog(qm::Debug, "%s", longLine.c_str());
  qm::SetLogSink(nullptr, nullptr);
  qm::EngineLog(qm::Info, "after");

  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0].first, 2u);
  EXPECT_EQ(cap.lines[0].second, "会话 abc 7");
  EXPECT_EQ(cap.lines[1].first, 0u);
  EXPECT_EQ(cap.lines[1].second, std::string(2046, 'x'));
}

TEST(EngineLog, ForwarderPassesLinesToTheHost) {
  Captured cap;
  qm::SetHostLogCallback(&HostCapture, &cap);
  qm::EngineLog(qm::Info, "hello %s", "host");
  qm::SetHostLogCallback(nullptr, nullptr);  // a null callback silences the log
  qm::EngineLog(qm::Info, "silent");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].second, "hello host");
  EXPECT_EQ(cap.lines[0].first, 1u);
  qm::SetLogSink(nullptr, nullptr);
}

TEST(EngineLog, OccurrenceThinning) {
  // The checked counts fit one rule: the first 400 occurrences are logged, after that the
  // multiples of 500.
  for (uint32_t n = 1; n <= 400; ++n) EXPECT_TRUE(qm::ShouldLogOccurrence(n)) << n;
  for (uint32_t n = 401; n <= 499; ++n) EXPECT_FALSE(qm::ShouldLogOccurrence(n)) << n;
  EXPECT_TRUE(qm::ShouldLogOccurrence(500));
  EXPECT_FALSE(qm::ShouldLogOccurrence(501));
  EXPECT_TRUE(qm::ShouldLogOccurrence(1000));
  EXPECT_TRUE(qm::ShouldLogOccurrence(1500));
  EXPECT_FALSE(qm::ShouldLogOccurrence(1501));
}
