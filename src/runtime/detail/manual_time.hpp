#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/sleeper.hpp"
#include "runtime/time.hpp"

namespace runtime::detail {

// The state behind a ManualClock: its time and its sleepers, ordered by
// deadline. A sleeper keeps it alive, so a clock may go while one waits.
class ManualTime : public std::enable_shared_from_this<ManualTime> {
 public:
  explicit ManualTime(TimePoint start) : now_(start) {}

  TimePoint now() const;

  // Suspends the calling coroutine until the time reaches `deadline`. Throws
  // boost::system::system_error(operation_aborted) when it is cancelled first.
  boost::asio::awaitable<void> wait_until(TimePoint deadline);

  // Sets the time to `time` when that is later and wakes the sleepers due.
  void advance_to(TimePoint time);

  std::size_t sleepers() const;
  std::optional<TimePoint> next_deadline() const;
  std::uint64_t sleeps_begun() const;

  // For sleep_on() and the sleepers' cancellation.
  void enqueue(TimePoint deadline, SleeperPtr sleeper);
  void cancel(const SleeperPtr& sleeper);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  SleeperQueue sleepers_;
  std::uint64_t begun_ = 0;
};

// The time of the ManualClock installed now; null when the steady clock runs.
std::shared_ptr<ManualTime> installed_manual_time();

}  // namespace runtime::detail
