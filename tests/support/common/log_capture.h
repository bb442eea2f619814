// Captures of engine log lines for tests: one process-wide sink with a count and a clear between cases, and
// scoped captures that install themselves for their lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_log.h"

namespace qmtest {

inline std::mutex g_logMutex;
inline std::vector<std::string> g_log;

inline void CaptureLog(uint32_t, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.emplace_back(text);
}

inline size_t LogCount(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  size_t n = 0;
  for (const auto& line : g_log) n += line.find(needle) != std::string::npos;
  return n;
}

inline void ClearLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.clear();
}

// Every line with its level while it lives; for tests whose engine logs from the test's own thread only.
struct LevelLogCapture {
  std::vector<std::pair<uint32_t, std::string>> lines;
  LevelLogCapture() { qm::SetLogSink(&LevelLogCapture::Sink, this); }
  ~LevelLogCapture() { qm::SetLogSink(nullptr, nullptr); }
  LevelLogCapture(const LevelLogCapture&) = delete;
  LevelLogCapture& operator=(const LevelLogCapture&) = delete;
  static void Sink(uint32_t level, const char* text, void* user) {
    static_cast<LevelLogCapture*>(user)->lines.emplace_back(level, text);
  }
};

// Every line's text while it lives, safe against logging from the engine's own threads.
struct LineLogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineLogCapture() { qm::SetLogSink(&LineLogCapture::Sink, this); }
  ~LineLogCapture() { qm::SetLogSink(nullptr, nullptr); }
  LineLogCapture(const LineLogCapture&) = delete;
  LineLogCapture& operator=(const LineLogCapture&) = delete;
  static void Sink(uint32_t, const char* text, void* user) {
    auto* self = static_cast<LineLogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace qmtest
