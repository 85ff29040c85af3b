#pragma once

#include "../support/eventually.hpp"

namespace runtime::testing {

using test_support::eventually;

}  // namespace runtime::testing

// ASSERT_TRUE for the body of a Task<void>: gtest's own ASSERT_* return.
#define CO_ASSERT_TRUE(condition)               \
  do {                                          \
    if (!(condition)) {                         \
      ADD_FAILURE() << "Expected: " #condition; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
