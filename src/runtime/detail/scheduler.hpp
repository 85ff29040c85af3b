#pragma once

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace runtime::detail {

// How the runtime's workers share their work. While the runtime is lightly
// loaded, one worker at a time drives the io_context (waits in its reactor
// and runs what it completes) and the others wait for steps that were
// queued: a worker that queues a step runs it itself once its current step
// ends, so an idle worker is woken only when a second step waits behind the
// first. A chain of steps that follow each other thus stays on one thread,
// and the io_context does not hand its reactor to another thread at every
// event. Once a step runs long, or completions keep arriving faster than
// one worker takes them, the others join the io_context too for a while,
// which then shares its completions among them as it does: a long step no
// longer holds up the other tasks' completions, and a loaded runtime uses
// every worker.
//
// Steps queued while a `LaterSteps` lives on the queuing thread wait in a
// queue of their own, behind the others: a wave of timer expiries then does
// not hold up a request that arrives meanwhile, which would otherwise wait
// behind every sleeper woken before it at each of its own steps. A later step
// still runs after at most kSoonerInARow others.
class Scheduler {
 public:
  using Step = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }

  // True on one of this scheduler's workers.
  bool on_worker() const noexcept;

  // Queues `step` for a worker. Once closed, the step is destroyed instead.
  void post(Step step);

  // While one lives, the steps this thread queues go behind the others.
  class LaterSteps {
   public:
    LaterSteps() noexcept;
    ~LaterSteps();
    LaterSteps(const LaterSteps&) = delete;
    LaterSteps& operator=(const LaterSteps&) = delete;

   private:
    bool outer_;
  };

  // Runs `step` here, on a worker, and counts the time it took.
  template <class F>
  void run_here(F& step) {
    Timed timed(*this);
    step();
  }

  // The body of a worker thread; returns once stop() was called.
  void run_worker();

  // Lets every worker return after its current step; queued steps stay.
  void stop();

  // With the workers gone: destroys the queued steps (and what their
  // destruction queues), then destroys every later step at once.
  void close();

 private:
  // Times the outermost step running on a worker thread; a long one lets
  // the other workers into the io_context.
  class Timed {
   public:
    explicit Timed(Scheduler& scheduler);
    ~Timed();
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

   private:
    Scheduler* scheduler_;  // null when nested in another step
    Clock::time_point start_;
  };

  // Runs the io_context's completions: every one that is ready when steps
  // of ours wait, otherwise up to one after a wait in the reactor (bounded
  // by the end of the sharing while other workers are in it too).
  void drive(bool ready_only, Clock::time_point share_until);
  void interrupt_driver();
  // Lets the other workers into the io_context until `now` + the sharing
  // time.
  void share(Clock::time_point now);
  // Under mutex_: the next step to run, taken off its queue.
  Step take_step();
  std::size_t queued() const { return queue_.size() + later_.size(); }
  // Under mutex_: the queued steps that another worker should help with.
  std::size_t waiting(bool on_worker) const;

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Step> queue_;
  std::deque<Step> later_;
  std::size_t sooner_in_a_row_ = 0;  // taken from queue_ while later_ waited
  std::size_t parked_ = 0;           // workers waiting in wakeup_
  std::size_t drivers_ = 0;          // workers in the io_context
  bool interrupt_pending_ = false;   // a wake-up of the drivers is on its way
  bool stopped_ = false;
  bool closed_ = false;
  Clock::time_point share_until_{};  // every worker may drive until then
  // Last, so it goes first: destroying its pending completions may still
  // hand steps over, which a closed scheduler drops.
  boost::asio::io_context io_;
};

// The executor of the runtime's tasks, over a Scheduler. Like an io_context
// executor it runs a step at once when it may block (the default) and the
// caller is one of the workers, and queues it otherwise.
class TaskExecutor {
 public:
  explicit TaskExecutor(Scheduler& scheduler) noexcept : scheduler_(&scheduler) {}

  template <class F>
  void execute(F&& f) const {
    if (!never_ && scheduler_->on_worker()) {
      std::decay_t<F> step(std::forward<F>(f));
      scheduler_->run_here(step);
      return;
    }
    scheduler_->post(Scheduler::Step(std::forward<F>(f)));
  }

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return scheduler_->context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  TaskExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return TaskExecutor(*scheduler_, true);
  }
  TaskExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return TaskExecutor(*scheduler_, false);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.scheduler_ == b.scheduler_ && a.never_ == b.never_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  TaskExecutor(Scheduler& scheduler, bool never) noexcept : scheduler_(&scheduler), never_(never) {}

  Scheduler* scheduler_;
  bool never_ = false;
};

}  // namespace runtime::detail
