/*
 * Provides a time that stands still until it is advanced, and wakes sleepers as their deadlines
 * are reached. ManualTime keeps the current time, the waiting sleepers and the count of sleeps
 * under one mutex. ManualClock installs a ManualTime in a process-wide slot, where
 * installed_manual_time() finds it, and forwards its own calls to it.
 */
#include "runtime/manual_clock.hpp"

#include <atomic>
#include <boost/asio/error.hpp>
#include <stdexcept>
#include <vector>

#include "runtime/detail/manual_time.hpp"

namespace runtime {

namespace detail {

namespace {

std::mutex g_install_mutex;
std::shared_ptr<ManualTime> g_installed;
// Read first, without the lock, so that the steady clock's sleeps pay one
// relaxed load for the seam.
std::atomic<bool> g_any_installed{false};

}  // namespace

TimePoint ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualTime::wait_until(TimePoint deadline) {
  // Destroying the ManualClock drops its references while sleepers may still wait; this one keeps
  // the object valid for them.
  const auto keep_alive = shared_from_this();
  co_await sleep_on(*this, deadline);
}

void ManualTime::enqueue(TimePoint deadline, SleeperPtr sleeper) {
  std::lock_guard lock(mutex_);
  // Counted before the deadline check, so a sleep that is already due counts too. The lock is held
  // until the sleeper is filed, so no advance can slip in between and miss it.
  ++begun_;
  if (deadline <= now_) {
    wake(*sleeper, {}, Resume::Queued);
    return;
  }
  sleepers_.add(deadline, sleeper);
  cancel_through(*this, sleeper);
}

void ManualTime::cancel(const SleeperPtr& sleeper) {
  std::lock_guard lock(mutex_);
  // The wake depends on remove(), so that a sleeper advance_to() has already taken is not
  // completed twice.
  if (sleepers_.remove(sleeper))
    wake(*sleeper, boost::asio::error::operation_aborted, Resume::Queued);
}

void ManualTime::advance_to(TimePoint time) {
  std::lock_guard lock(mutex_);
  // Time never runs backwards: an earlier target leaves now_ as it is.
  if (time > now_) now_ = time;
  std::vector<SleeperPtr> due;
  sleepers_.take_due(now_, due);
  for (auto& sleeper : due) wake(*sleeper, {}, Resume::Queued);
}

std::size_t ManualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<TimePoint> ManualTime::next_deadline() const {
  std::lock_guard lock(mutex_);
  return sleepers_.next_deadline();
}

std::uint64_t ManualTime::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::shared_ptr<ManualTime> installed_manual_time() {
  // The flag only offers a quick exit; g_installed, read under the lock, decides, and is null if
  // the clock went away in between.
  if (!g_any_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_install_mutex);
  return g_installed;
}

}  // namespace detail

// Far enough from the epoch that code subtracting a pause never goes below it.
constexpr auto kManualStart = TimePoint(std::chrono::hours(1000));

ManualClock::ManualClock() : time_(std::make_shared<detail::ManualTime>(kManualStart)) {
  std::lock_guard lock(detail::g_install_mutex);
  if (detail::g_installed) throw std::logic_error("another ManualClock is installed");
  detail::g_installed = time_;
  detail::g_any_installed.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
  std::lock_guard lock(detail::g_install_mutex);
  detail::g_installed.reset();
  detail::g_any_installed.store(false, std::memory_order_release);
}

TimePoint ManualClock::now() const {
  return time_->now();
}

void ManualClock::advance(Duration step) {
  const auto from = time_->now();
  // Compares with the room left instead of adding first, which could overflow: 10 ticks below the
  // maximum, a step of 9 is added, while 10 or more gives the maximum.
  time_->advance_to(step >= TimePoint::max() - from ? TimePoint::max() : from + step);
}

bool ManualClock::advance_to_next() {
  auto next = time_->next_deadline();
  if (!next) return false;
  // With deadlines 3 s, 3 s and 7 s ahead, the first call wakes two sleepers and the second call
  // the last.
  time_->advance_to(*next);
  return true;
}

std::size_t ManualClock::sleepers() const {
  return time_->sleepers();
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  return time_->next_deadline();
}

std::uint64_t ManualClock::sleeps_begun() const {
  return time_->sleeps_begun();
}

}  // namespace runtime
