#include "runtime/memory.hpp"

#include <atomic>
#include <chrono>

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

Task<void> trim_after_delay() {
  {
    // Also when the runtime's shut-down aborts the wait: the next runtime
    // trims again.
    struct Done {
      ~Done() { trim_pending.store(false, std::memory_order_release); }
    } done;
    co_await sleep(kTrimDelay);
  }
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
  spawn(trim_after_delay());
}

}  // namespace runtime
