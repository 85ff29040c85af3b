/*
 * Lets in many readers or one writer, with both kinds in queue 0 so that arrival order holds
 * between them. Each lock gained needs one release of its own kind, which wakes the queue.
 */
#include "runtime/detail/rw_core.hpp"

namespace runtime::detail {

// Taking the lock at once is allowed only when nobody waits, which keeps
// the order of arrival.
bool RwCore::try_read() {
  std::lock_guard lock(mutex_);
  return !has_waiters_locked(0) && admit_locked(0, kRead);
}

bool RwCore::try_write() {
  std::lock_guard lock(mutex_);
  return !has_waiters_locked(0) && admit_locked(0, kWrite);
}

boost::asio::awaitable<void> RwCore::wait_read() {
  return wait(0, kRead);
}

boost::asio::awaitable<void> RwCore::wait_write() {
  return wait(0, kWrite);
}

void RwCore::release_read() {
  std::lock_guard lock(mutex_);
  --readers_;
  wake_locked(0);
}

void RwCore::release_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  wake_locked(0);
}

std::size_t RwCore::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_locked(0);
}

// Returning true has already taken the lock. With readers_ at 2, a writer is refused until
// releases bring it to 0.
bool RwCore::admit_locked(int, std::uint64_t mode) {
  if (writer_) return false;
  if (mode == kRead) {
    ++readers_;
    return true;
  }
  if (readers_ > 0) return false;
  writer_ = true;
  return true;
}

}  // namespace runtime::detail
