#pragma once

#include <chrono>

#include "runtime/task.hpp"

namespace runtime {

// Completes once `duration` has passed. Cancellable: an abort ends the wait
// with boost::system::system_error(operation_aborted).
Task<void> sleep(std::chrono::steady_clock::duration duration);

// Completes at `deadline` (at once when it has passed); cancellable likewise.
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace runtime
