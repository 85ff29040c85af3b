#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/time.hpp"

namespace runtime {

namespace detail {
class ManualTime;
}

// A clock that moves only when told, for tests: while one lives, now() reads
// it and every sleep() and sleep_until() of the process waits on it. A five
// second pause then costs nothing, and a quiet window is "advance past its
// end, then see that nothing happened". One lives at a time. A sleeper still
// waiting when it is destroyed stays asleep until it is aborted, so destroy
// the runtime (which aborts its tasks) first.
class ManualClock {
 public:
  // Installs the clock, reading a fixed time far from the epoch. Throws
  // std::logic_error when another one is installed.
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const;

  // Moves the time forward by `step` and wakes every sleeper whose deadline
  // has come. The woken tasks go on on their own executors: wait for what
  // they do, not for this call.
  void advance(Duration step);

  // Moves the time to the earliest deadline of a sleeper and wakes the
  // sleepers due then; false, and the time unchanged, when none sleeps.
  bool advance_to_next();

  // The tasks sleeping on the clock now.
  std::size_t sleepers() const;

  // The earliest deadline of a sleeper, if any sleeps.
  std::optional<TimePoint> next_deadline() const;

  // Every sleep begun since the clock was installed, over or not: a test
  // that saw n waits until n + 1 to know a task reached its next pause.
  std::uint64_t sleeps_begun() const;

 private:
  std::shared_ptr<detail::ManualTime> time_;
};

}  // namespace runtime
