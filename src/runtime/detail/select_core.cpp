/*
 * Races two coroutines on one strand and picks a winner. start() posts one step that spawns both;
 * the first call to branch_done() posts decide(), which settles the winner and cancels the other.
 * The flags and the winner are guarded by mutex_, while the signals are emitted from steps of the
 * strand.
 */
#include "runtime/detail/select_core.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <random>

#include "runtime/detail/keep_alive.hpp"

namespace runtime::detail {

namespace {

// The engine is per thread, so concurrent draws need no lock.
bool coin() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace

SelectCore::SelectCore(boost::asio::any_io_executor branch_strand)
    : strand_(std::move(branch_strand)) {}

SelectCore::~SelectCore() = default;

int SelectCore::draw() {
  return coin() ? 1 : 0;
}

void SelectCore::start(int first_index, boost::asio::awaitable<void> first,
                       boost::asio::awaitable<void> second) {
  auto self = std::static_pointer_cast<SelectCore>(shared_from_this());
  boost::asio::post(
      strand_, [self, first_index, first = std::move(first), second = std::move(second)]() mutable {
        self->launch(first_index, std::move(first));
        // 1 - first_index turns 0 into 1 and 1 into 0, so both branches are launched whichever
        // goes first.
        self->launch(1 - first_index, std::move(second));
      });
}

void SelectCore::launch(int branch, boost::asio::awaitable<void> body) {
  auto self = std::static_pointer_cast<SelectCore>(shared_from_this());
  boost::asio::co_spawn(strand_, std::move(body),
                        boost::asio::bind_cancellation_slot(signals_[branch].slot(),
                                                            KeepAlive<SelectCore>{self, strand_}));
}

bool SelectCore::begin(int branch) {
  {
    std::lock_guard lock(mutex_);
    started_[branch] = true;
    if (!cancel_requested_[branch]) return true;
    errors[branch] =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  }
  // branch_done() takes mutex_ itself, so the lock has to be released before this call.
  branch_done(branch);
  return false;
}

void SelectCore::cancel_on_strand(int branch) {
  bool emit;
  {
    std::lock_guard lock(mutex_);
    cancel_requested_[branch] = true;
    // A branch that has not started gets no signal: begin() finds the flag set above and turns it
    // away.
    emit = started_[branch] && !done_[branch];
  }
  // Emitted after unlocking, because the handler runs inside emit() and may reach code that takes
  // mutex_.
  if (emit) signals_[branch].emit(boost::asio::cancellation_type::terminal);
}

void SelectCore::branch_done(int branch) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    done_[branch] = true;
    // deciding_ lets only the first end post decide(); a second end before that step runs finds it
    // set.
    if (winner_ < 0 && !deciding_) schedule = deciding_ = true;
    wake_locked(1);
  }
  if (schedule) {
    auto self = std::static_pointer_cast<SelectCore>(shared_from_this());
    boost::asio::post(strand_, [self] { self->decide(); });
  }
}

// Runs on the branch strand, after the steps that were already queued there.
void SelectCore::decide() {
  int loser;
  {
    std::lock_guard lock(mutex_);
    // With done_ = {false, true} the winner is 1 and the loser 0; with both true, draw() settles
    // it and done_ keeps the loser from being signalled.
    winner_ = done_[0] && done_[1] ? draw() : (done_[0] ? 0 : 1);
    loser = 1 - winner_;
    wake_locked(0);
  }
  cancel_on_strand(loser);
}

void SelectCore::cancel_all() {
  auto self = std::static_pointer_cast<SelectCore>(shared_from_this());
  boost::asio::post(strand_, [self] {
    self->cancel_on_strand(0);
    self->cancel_on_strand(1);
  });
}

boost::asio::awaitable<void> SelectCore::wait_decided() {
  return wait(0);
}

boost::asio::awaitable<void> SelectCore::wait_all_done() {
  return wait(1);
}

int SelectCore::winner() const {
  std::lock_guard lock(mutex_);
  return winner_;
}

// Queue 0 opens once there is a winner, queue 1 once both branches have ended, so the wake after
// the first end admits nobody.
bool SelectCore::admit_locked(int queue, std::uint64_t) {
  return queue == 0 ? winner_ >= 0 : done_[0] && done_[1];
}

}  // namespace runtime::detail
