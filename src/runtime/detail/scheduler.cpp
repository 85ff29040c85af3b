#include "runtime/detail/scheduler.hpp"

#include <boost/asio/post.hpp>
#include <iterator>

namespace runtime::detail {

namespace {

using namespace std::chrono_literals;

thread_local const Scheduler* current_scheduler = nullptr;
thread_local bool driving_here = false;
thread_local int step_depth = 0;
thread_local bool queuing_later = false;
// Time this thread spent in steps since it last entered the io_context.
thread_local Scheduler::Clock::duration stepping_here{};
// Completions this driver found ready without waiting for them, in a row.
thread_local int ready_in_a_row = 0;

// Queued steps a worker runs in a row before it looks at the io_context
// again, so that a steady stream of steps cannot hold completions back.
constexpr std::size_t kStepsBetweenPolls = 61;

// Steps of the first queue a worker runs in a row while a later step waits.
constexpr std::size_t kSoonerInARow = 8;

// Later steps that a worker queued are left to it, as the few lights due at
// one expiry are, until this many wait: a worker woken for each would cost
// more than it saves. A wave calls in the others.
constexpr std::size_t kLaterWave = 32;

// A step this long, or kBacklog completions in a row that were ready before
// the driver asked (it waited less than kReadyGap for each), let the other
// workers into the io_context for kSharing after the last such sign. A
// sequence of steps that each wait for the next event gains nothing from
// more threads, so it gives no such sign however busy it keeps a worker.
constexpr Scheduler::Clock::duration kLongStep = 2ms;
constexpr int kBacklog = 8;
constexpr Scheduler::Clock::duration kReadyGap = 20us;
constexpr Scheduler::Clock::duration kSharing = 200ms;

void run_guarded(Scheduler::Step& step) {
  try {
    step();
  } catch (...) {
    // A step outside our tasks threw; the worker keeps serving.
  }
}

}  // namespace

Scheduler::Timed::Timed(Scheduler& scheduler)
    : scheduler_(step_depth++ == 0 ? &scheduler : nullptr) {
  if (scheduler_ != nullptr) start_ = Clock::now();
}

Scheduler::Timed::~Timed() {
  --step_depth;
  if (scheduler_ == nullptr) return;
  const auto end = Clock::now();
  stepping_here += end - start_;
  if (end - start_ >= kLongStep) scheduler_->share(end);
}

Scheduler::LaterSteps::LaterSteps() noexcept : outer_(!queuing_later) {
  queuing_later = true;
}

Scheduler::LaterSteps::~LaterSteps() {
  if (outer_) queuing_later = false;
}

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
  (queuing_later ? later_ : queue_).push_back(std::move(step));
  // A worker runs the step it queued itself once its current one ends; only
  // a step beyond that one needs another thread.
  const bool here = on_worker();
  if (waiting(here) < (here ? 2u : 1u)) return;
  if (parked_ > 0) {
    wakeup_.notify_one();
    return;
  }
  if (drivers_ > 0 && !driving_here && !interrupt_pending_) {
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

std::size_t Scheduler::waiting(bool on_worker) const {
  return on_worker && later_.size() < kLaterWave ? queue_.size() : queued();
}

Scheduler::Step Scheduler::take_step() {
  const bool sooner = !queue_.empty() && (later_.empty() || sooner_in_a_row_ < kSoonerInARow);
  auto& from = sooner ? queue_ : later_;
  sooner_in_a_row_ = sooner && !later_.empty() ? sooner_in_a_row_ + 1 : 0;
  Step step = std::move(from.front());
  from.pop_front();
  return step;
}

void Scheduler::run_worker() {
  current_scheduler = this;
  std::size_t steps_in_a_row = 0;
  for (;;) {
    Step step;
    bool ready_only = false;
    Clock::time_point share_until{};
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return;
        const bool poll_due = steps_in_a_row >= kStepsBetweenPolls && drivers_ == 0;
        if (queued() > 0 && !poll_due) {
          step = take_step();
          break;
        }
        if (drivers_ == 0 || Clock::now() < share_until_) {
          if (drivers_ > 0) share_until = share_until_;
          ++drivers_;
          ready_only = queued() > 0;
          break;
        }
        ++parked_;
        wakeup_.wait(lock);
        --parked_;
      }
    }
    if (step) {
      ++steps_in_a_row;
      Timed timed(*this);
      run_guarded(step);
      continue;
    }
    steps_in_a_row = 0;
    drive(ready_only, share_until);
  }
}

void Scheduler::drive(bool ready_only, Clock::time_point share_until) {
  driving_here = true;
  stepping_here = {};
  const auto entered = Clock::now();
  std::size_t ran = 0;
  try {
    if (ready_only) {
      ran = io_.poll();
    } else if (share_until != Clock::time_point{}) {
      ran = io_.run_one_until(share_until);
    } else {
      ran = io_.run_one();
    }
  } catch (...) {
    // A completion outside our tasks threw; the worker keeps serving.
    ran = 1;
  }
  driving_here = false;
  if (!ready_only && ran > 0) {
    const auto left = Clock::now();
    if (left - entered - stepping_here >= kReadyGap) {
      ready_in_a_row = 0;
    } else if (++ready_in_a_row >= kBacklog) {
      ready_in_a_row = 0;
      share(left);
    }
  }
  std::lock_guard lock(mutex_);
  --drivers_;
  if (parked_ > 0 && waiting(true) > 1) wakeup_.notify_one();
}

void Scheduler::share(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const bool sharing = now < share_until_;
  share_until_ = now + kSharing;
  if (!sharing && parked_ > 0) wakeup_.notify_all();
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
      if (queued() == 0) {
        closed_ = true;
        return;
      }
      left.swap(queue_);
      std::move(later_.begin(), later_.end(), std::back_inserter(left));
      later_.clear();
    }
    left.clear();
  }
}

}  // namespace runtime::detail
