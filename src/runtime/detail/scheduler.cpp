#include "runtime/detail/scheduler.hpp"

#include <boost/asio/post.hpp>

namespace runtime::detail {

namespace {

thread_local const Scheduler* current_scheduler = nullptr;
thread_local bool driving_here = false;

// Queued steps a worker runs in a row before it looks at the io_context
// again, so that a steady stream of steps cannot hold completions back.
constexpr std::size_t kStepsBetweenPolls = 61;

void run_guarded(Scheduler::Step& step) {
  try {
    step();
  } catch (...) {
    // A step outside our tasks threw; the worker keeps serving.
  }
}

}  // namespace

bool Scheduler::on_worker() const noexcept {
  return current_scheduler == this;
}

void Scheduler::post(Step step) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    step = nullptr;
    return;
  }
  queue_.push_back(std::move(step));
  // A worker runs the step it queued itself once its current one ends; only
  // a step beyond that one needs another thread.
  const std::size_t waiting_alone = on_worker() ? 2 : 1;
  if (queue_.size() < waiting_alone) return;
  if (parked_ > 0) {
    wakeup_.notify_one();
    return;
  }
  if (driving_ && !driving_here && !interrupt_pending_) {
    interrupt_pending_ = true;
    lock.unlock();
    interrupt_driver();
  }
}

void Scheduler::interrupt_driver() {
  boost::asio::post(io_, [this] {
    std::lock_guard lock(mutex_);
    interrupt_pending_ = false;
  });
}

void Scheduler::run_worker() {
  current_scheduler = this;
  std::size_t steps_in_a_row = 0;
  for (;;) {
    Step step;
    bool ready_only = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return;
        const bool poll_due = steps_in_a_row >= kStepsBetweenPolls && !driving_;
        if (!queue_.empty() && !poll_due) {
          step = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (!driving_) {
          driving_ = true;
          ready_only = !queue_.empty();
          break;
        }
        ++parked_;
        wakeup_.wait(lock);
        --parked_;
      }
    }
    if (step) {
      ++steps_in_a_row;
      run_guarded(step);
      continue;
    }
    steps_in_a_row = 0;
    drive(ready_only);
  }
}

void Scheduler::drive(bool ready_only) {
  driving_here = true;
  try {
    if (ready_only) {
      io_.poll();
    } else {
      io_.run_one();
    }
  } catch (...) {
    // A completion outside our tasks threw; the worker keeps serving.
  }
  driving_here = false;
  std::lock_guard lock(mutex_);
  driving_ = false;
  if (parked_ > 0 && queue_.size() > 1) wakeup_.notify_one();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wakeup_.notify_all();
  io_.stop();
}

void Scheduler::close() {
  for (;;) {
    std::deque<Step> left;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        closed_ = true;
        return;
      }
      left.swap(queue_);
    }
    left.clear();
  }
}

}  // namespace runtime::detail
