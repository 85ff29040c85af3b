#pragma once

#include <cstdint>

#include "eventually.hpp"
#include "runtime/manual_clock.hpp"

namespace test_support {

// Moves `clock` on by `step` at a time until `condition` holds: for events
// that come once a pause or a deadline has passed, however late the code
// under test takes note of it.
template <class Condition>
bool advance_until(runtime::ManualClock& clock, runtime::Duration step, Condition condition) {
  return eventually([&] {
    if (condition()) return true;
    clock.advance(step);
    return condition();
  });
}

// A ManualClock for a fixture. List it as the fixture's first base, before
// whatever holds the runtime: the runtime, and every task asleep on the
// clock, is then gone before the clock.
class OnManualClock {
 protected:
  // Waits until `more` sleeps have begun on the clock since it counted
  // `seen`: the tasks woken since then have done their work and reached
  // their next pause.
  bool pauses_since(std::uint64_t seen, std::uint64_t more = 1) const {
    return eventually([&] { return clock_.sleeps_begun() >= seen + more; });
  }

  runtime::ManualClock clock_;
};

}  // namespace test_support
