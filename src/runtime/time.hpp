#pragma once

#include <chrono>

#include "runtime/task.hpp"

namespace runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The runtime's time: the steady clock, or the ManualClock a test has
// installed (runtime/manual_clock.hpp). Code that sets a deadline for one of
// the runtime's waits reads the time here, never from the clock directly.
TimePoint now();

// Completes once `duration` has passed. Cancellable: an abort ends the wait
// with boost::system::system_error(operation_aborted).
Task<void> sleep(Duration duration);

// Completes at `deadline` (at once when it has passed); cancellable likewise.
Task<void> sleep_until(TimePoint deadline);

}  // namespace runtime
