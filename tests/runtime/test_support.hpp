#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace runtime::testing {

// Polls `condition` until it holds or a generous time has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace runtime::testing

// ASSERT_TRUE for the body of a Task<void>: gtest's own ASSERT_* return.
#define CO_ASSERT_TRUE(condition)                 \
  do {                                            \
    if (!(condition)) {                           \
      ADD_FAILURE() << "Expected: " #condition; \
      co_return;                                  \
    }                                             \
  } while (0)
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
