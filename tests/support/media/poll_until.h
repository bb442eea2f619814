// Waiting for a condition in voice tests, which look every 2 ms (a block lasts 20 ms).
#pragma once
#include <chrono>
#include <thread>

namespace qmtest {

template <typename Pred>
bool PollUntil(Pred pred, int timeoutMs = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace qmtest
