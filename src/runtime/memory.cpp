#include "runtime/memory.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace runtime {

namespace {

// Long enough for the rest of a burst to end first, short enough that the
// memory is back within seconds.
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

std::atomic<bool> trim_pending{false};

// Clears trim_pending when it goes. Held as the trim task's parameter, it
// goes with the task's frame also when the task is aborted or dropped before
// its first step (a runtime shut down at once), so a later runtime trims again.
class PendingTrim {
 public:
  PendingTrim() = default;
  PendingTrim(PendingTrim&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  PendingTrim& operator=(PendingTrim&&) = delete;
  ~PendingTrim() {
    if (armed_) trim_pending.store(false, std::memory_order_release);
  }

 private:
  bool armed_ = true;
};

Task<void> trim_after_delay(PendingTrim pending) {
  co_await sleep(kTrimDelay);
  // Requests from here on schedule a trim of their own.
  { const auto done = std::move(pending); }
  auto trim = spawn_blocking([] {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  });
  (void)co_await std::move(trim);
}

}  // namespace

void trim_free_memory_soon() {
  if (Runtime::try_current() == nullptr) return;
  if (trim_pending.exchange(true, std::memory_order_acq_rel)) return;
  spawn(trim_after_delay(PendingTrim{}));
}

}  // namespace runtime
