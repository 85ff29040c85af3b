#include "runtime/detail/steady_timers.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/detail/scheduler.hpp"
#include "runtime/detail/sleeper.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL)
#error "the runtime's timers need Asio's epoll reactor"
#endif

namespace runtime::detail {

namespace {

using boost::asio::detail::reactor;
using boost::asio::detail::reactor_op;

std::int64_t ticks(TimePoint time) {
  return time.time_since_epoch().count();
}

// Set while this thread starts the expiry operation, whose first perform()
// the reactor runs at once: a deadline not yet reached then needs no look
// at the descriptor.
thread_local bool starting_wait = false;

}  // namespace

boost::asio::execution_context::id SteadyTimers::id;

class SteadyTimers::State : public std::enable_shared_from_this<State> {
 public:
  explicit State(boost::asio::execution_context& context)
      : reactor_(boost::asio::use_service<reactor>(context)) {
    reactor_.init_task();
    try {
      for (auto& alarm : alarms_) alarm.open(this, reactor_);
    } catch (...) {
      for (auto& alarm : alarms_) alarm.close(reactor_);
      throw;
    }
  }

  ~State() {
    for (auto& alarm : alarms_) alarm.close(reactor_);
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void enqueue(TimePoint deadline, SleeperPtr sleeper) {
    std::unique_lock lock(mutex_);
    if (closed_ || deadline <= std::chrono::steady_clock::now()) {
      const bool closed = closed_;
      lock.unlock();
      wake(*sleeper, closed ? boost::asio::error::operation_aborted : boost::system::error_code{},
           Resume::Queued);
      return;
    }
    sleepers_.add(deadline, sleeper);
    cancel_through(*this, sleeper);
    if (deadline < earliest_armed()) {
      // A free alarm, or else the one set further out.
      auto& alarm = alarms_[0].armed <= alarms_[1].armed ? alarms_[1] : alarms_[0];
      set(alarm, deadline);
    }
  }

  // A cancelled sleeper's deadline stays armed: its expiry then finds
  // nothing due, as Asio's timers do, where disarming would cost a call
  // every time.
  void cancel(const SleeperPtr& sleeper) {
    std::unique_lock lock(mutex_);
    if (!sleepers_.remove(sleeper)) return;
    lock.unlock();
    wake(*sleeper, boost::asio::error::operation_aborted, Resume::Queued);
  }

  // With the context shutting down: its handlers are destroyed, never run.
  std::vector<SleeperPtr> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return sleepers_.take_all();
  }

 private:
  // One timerfd in the reactor, with the operation that waits for its
  // expiry. perform() tells a real expiry by the clock, and only when the
  // clock says no (an expiry of a deadline armed since, or a clock read a
  // hair early) by reading the descriptor.
  struct Alarm : reactor_op {
    Alarm() : reactor_op(boost::system::error_code(), &Alarm::perform, &Alarm::complete) {}

    void open(State* owner, reactor& reactor) {
      state = owner;
      fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (fd < 0) throw_errno("timerfd_create");
      if (const int error = reactor.register_descriptor(fd, descriptor); error != 0) {
        ::close(fd);
        fd = -1;
        throw boost::system::system_error(error, boost::system::system_category(),
                                          "timerfd registration");
      }
    }

    void close(reactor& reactor) {
      if (fd < 0) return;
      reactor.deregister_descriptor(fd, descriptor, true);
      ::close(fd);
      reactor.cleanup_descriptor_data(descriptor);
    }

    static status perform(reactor_op* base) {
      auto* self = static_cast<Alarm*>(base);
      const auto due = self->armed_ticks.load(std::memory_order_acquire);
      if (ticks(std::chrono::steady_clock::now()) >= due) return done;
      if (starting_wait) return not_done;
      std::uint64_t expirations = 0;
      return ::read(self->fd, &expirations, sizeof expirations) ==
                     static_cast<ssize_t>(sizeof expirations)
                 ? done
                 : not_done;
    }

    // `owner` is null when the context destroys the operation unrun; its
    // own error is set when the reactor gave it up.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
      auto* self = static_cast<Alarm*>(base);
      self->state->expired(*self, owner != nullptr && !self->ec_);
    }

    State* state = nullptr;
    int fd = -1;
    reactor::per_descriptor_data descriptor = nullptr;
    std::atomic<std::int64_t> armed_ticks{ticks(TimePoint::max())};
    // Under the state's lock:
    TimePoint armed = TimePoint::max();  // max: disarmed
    bool waiting = false;                // in the reactor
  };

  TimePoint earliest_armed() const { return std::min(alarms_[0].armed, alarms_[1].armed); }

  // Arms `alarm` for `deadline` and waits for it in the reactor.
  void set(Alarm& alarm, TimePoint deadline) {
    alarm.armed = deadline;
    alarm.armed_ticks.store(ticks(deadline), std::memory_order_release);
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    if (::timerfd_settime(alarm.fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
      throw_errno("timerfd_settime");
    }
    if (alarm.waiting) return;
    alarm.waiting = true;
    alarm.ec_ = {};
    // The reactor's first perform() runs here: a read op on a registered
    // descriptor then needs no epoll_ctl.
    starting_wait = true;
    reactor_.start_op(reactor::read_op, alarm.fd, alarm.descriptor, &alarm, false, true);
    starting_wait = false;
  }

  void expired(Alarm& alarm, bool fired) {
    std::vector<SleeperPtr> due;
    {
      std::lock_guard lock(mutex_);
      alarm.waiting = false;
      if (!fired || closed_) return;
      // A one-shot timerfd is disarmed once it fires.
      alarm.armed = TimePoint::max();
      alarm.armed_ticks.store(ticks(TimePoint::max()), std::memory_order_release);
      sleepers_.take_due(std::chrono::steady_clock::now(), due);
      // The other alarm may hold the next deadline already.
      if (auto next = sleepers_.next_deadline(); next && *next < earliest_armed()) {
        set(alarm, *next);
      }
    }
    if (due.empty()) return;
    wake(*due.front(), {}, Resume::HereIfAllowed);
    // The rest of a wave waits behind the steps of other events, such as a
    // request that arrived meanwhile, rather than holding them up.
    Scheduler::LaterSteps later;
    for (std::size_t i = 1; i < due.size(); ++i) wake(*due[i], {}, Resume::Queued);
  }

  [[noreturn]] static void throw_errno(const char* what) {
    throw boost::system::system_error(errno, boost::system::system_category(), what);
  }

  reactor& reactor_;
  // Two, so that a long pause waiting behind a short one keeps its alarm
  // while the short one's ends and is set again: one lit device beside any
  // other sleeper then costs one timerfd_settime per frame.
  std::array<Alarm, 2> alarms_;

  std::mutex mutex_;
  SleeperQueue sleepers_;
  bool closed_ = false;
};

SteadyTimers::SteadyTimers(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), state_(std::make_shared<State>(context)) {}

SteadyTimers::~SteadyTimers() = default;

boost::asio::awaitable<void> SteadyTimers::wait_until(TimePoint deadline) {
  return sleep_on(*state_, deadline);
}

void SteadyTimers::shutdown() {
  // Destroyed outside the lock: a handler's destruction may end a task.
  auto left = state_->close();
  left.clear();
}

}  // namespace runtime::detail
