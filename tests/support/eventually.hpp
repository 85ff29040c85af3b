#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for an event before it gives up. Generous, because a
// loaded machine is slow: a passing test never waits this long.
inline constexpr std::chrono::seconds kGenerous{60};

// Polls `condition` until it holds or `limit` has passed; whether it held.
// The polls start 1 ms apart and slow to 20 ms, so a quick event is seen at
// once and a slow one costs little.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kGenerous) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
