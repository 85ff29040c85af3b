#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <exception>

#include "runtime/detail/wait_core.hpp"

namespace runtime::detail {

// The two branches of a select run on one strand of their own. When the
// first one ends, the choice is made in a later step of that strand, so a
// branch that was ready at the same moment has ended too and the winner is
// drawn at random between them.
class SelectCore : public WaitCore {
 public:
  explicit SelectCore(boost::asio::any_io_executor branch_strand);
  ~SelectCore() override;

  // Which branch to start first: 0 or 1, at random.
  static int draw();

  // Starts both branches in one step of the branch strand, in the order
  // given, so neither can end before the other has begun.
  void start(int first_index, boost::asio::awaitable<void> first,
             boost::asio::awaitable<void> second);

  // Called by branch `branch` as its first step: false when it was cancelled
  // before it began (it has then been recorded as ended).
  bool begin(int branch);

  // Called by branch `branch`, on the branch strand, when it has ended.
  void branch_done(int branch);

  // Until the winner is known, and until both branches have ended (the
  // loser is cancelled as the winner is chosen).
  boost::asio::awaitable<void> wait_decided();
  boost::asio::awaitable<void> wait_all_done();

  // Cancels every branch that still runs.
  void cancel_all();

  int winner() const;

  std::array<std::exception_ptr, 2> errors;

 private:
  void launch(int branch, boost::asio::awaitable<void> body);
  void decide();
  // On the branch strand: cancels `branch` now, or as it begins.
  void cancel_on_strand(int branch);
  bool admit_locked(int queue, std::uint64_t) override;

  boost::asio::any_io_executor strand_;
  std::array<boost::asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> done_{false, false};
  std::array<bool, 2> started_{false, false};
  std::array<bool, 2> cancel_requested_{false, false};
  bool deciding_ = false;
  int winner_ = -1;
};

}  // namespace runtime::detail
