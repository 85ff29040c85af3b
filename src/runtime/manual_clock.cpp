#include "runtime/manual_clock.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/detail/manual_time.hpp"

namespace runtime {

namespace detail {

using Handler = std::move_only_function<void(boost::system::error_code)>;

struct Sleeper {
  Handler handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::multimap<TimePoint, std::shared_ptr<Sleeper>>::iterator position;
  bool queued = false;
};

namespace {

std::mutex g_install_mutex;
std::shared_ptr<ManualTime> g_installed;
// Read first, without the lock, so that the steady clock's sleeps pay one
// relaxed load for the seam.
std::atomic<bool> g_any_installed{false};

// Resumes the sleeper on its own executor, where removing its cancellation
// handler cannot race an emission.
void complete(Sleeper& sleeper, boost::system::error_code ec) {
  boost::asio::post(sleeper.executor,
                    [handler = std::move(sleeper.handler), slot = sleeper.slot, ec]() mutable {
                      if (slot.is_connected()) slot.clear();
                      std::move(handler)(ec);
                    });
}

}  // namespace

struct SleeperCancel {
  std::weak_ptr<ManualTime> time;
  std::weak_ptr<Sleeper> sleeper;

  void operator()(boost::asio::cancellation_type_t) {
    auto owner = time.lock();
    auto self = sleeper.lock();
    if (owner && self) owner->cancel(self);
  }
};

TimePoint ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualTime::wait_until(TimePoint deadline) {
  const auto keep_alive = shared_from_this();
  ManualTime* time = this;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      [time, deadline](auto handler) {
        auto sleeper = std::make_shared<Sleeper>();
        sleeper->executor = boost::asio::get_associated_executor(handler);
        sleeper->slot = boost::asio::get_associated_cancellation_slot(handler);
        sleeper->handler = [handler = std::move(handler)](boost::system::error_code ec) mutable {
          std::move(handler)(ec);
        };
        time->enqueue(deadline, std::move(sleeper));
      },
      boost::asio::use_awaitable);
}

void ManualTime::enqueue(TimePoint deadline, std::shared_ptr<Sleeper> sleeper) {
  std::lock_guard lock(mutex_);
  ++begun_;
  if (deadline <= now_) {
    complete(*sleeper, {});
    return;
  }
  sleeper->queued = true;
  sleeper->position = sleepers_.emplace(deadline, sleeper);
  if (sleeper->slot.is_connected()) {
    sleeper->slot.emplace<SleeperCancel>(SleeperCancel{weak_from_this(), sleeper});
  }
}

void ManualTime::cancel(const std::shared_ptr<Sleeper>& sleeper) {
  std::lock_guard lock(mutex_);
  if (!sleeper->queued) return;
  sleepers_.erase(sleeper->position);
  sleeper->queued = false;
  complete(*sleeper, boost::asio::error::operation_aborted);
}

void ManualTime::advance_to(TimePoint time) {
  std::lock_guard lock(mutex_);
  if (time > now_) now_ = time;
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    auto sleeper = std::move(sleepers_.begin()->second);
    sleepers_.erase(sleepers_.begin());
    sleeper->queued = false;
    complete(*sleeper, {});
  }
}

std::size_t ManualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<TimePoint> ManualTime::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

std::uint64_t ManualTime::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::shared_ptr<ManualTime> installed_manual_time() {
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
  time_->advance_to(step >= TimePoint::max() - from ? TimePoint::max() : from + step);
}

bool ManualClock::advance_to_next() {
  auto next = time_->next_deadline();
  if (!next) return false;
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
