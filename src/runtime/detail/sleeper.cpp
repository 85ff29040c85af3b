/*
 * Keeps sleepers in deadline order and resumes them with an error code. Each queued sleeper holds
 * its own map iterator, so removal needs no search, and its queued flag tells whether that
 * iterator is still valid.
 */
#include "runtime/detail/sleeper.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace runtime::detail {

bool SleeperQueue::add(TimePoint deadline, const SleeperPtr& sleeper) {
  sleeper->position = sleepers_.emplace(deadline, sleeper);
  sleeper->queued = true;
  return sleeper->position == sleepers_.begin();
}

bool SleeperQueue::remove(const SleeperPtr& sleeper) {
  if (!sleeper->queued) return false;
  sleepers_.erase(sleeper->position);
  sleeper->queued = false;
  return true;
}

void SleeperQueue::take_due(TimePoint now, std::vector<SleeperPtr>& due) {
  while (!sleepers_.empty() && sleepers_.begin()->first <= now) {
    // Moved out first, since the erase destroys the map's entry.
    due.push_back(std::move(sleepers_.begin()->second));
    sleepers_.erase(sleepers_.begin());
    due.back()->queued = false;
  }
}

std::vector<SleeperPtr> SleeperQueue::take_all() {
  std::vector<SleeperPtr> all;
  // No deadline lies beyond TimePoint::max(), so this empties the queue.
  take_due(TimePoint::max(), all);
  return all;
}

std::optional<TimePoint> SleeperQueue::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

void wake(Sleeper& sleeper, boost::system::error_code ec, Resume how) {
  auto resume = [handler = std::move(sleeper.handler), slot = sleeper.slot, ec]() mutable {
    // Cleared before the handler runs, so the resumed coroutine's next operation finds the slot
    // free.
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  };
  if (how == Resume::Queued) {
    boost::asio::post(sleeper.executor, std::move(resume));
  } else {
    boost::asio::dispatch(sleeper.executor, std::move(resume));
  }
}

}  // namespace runtime::detail
