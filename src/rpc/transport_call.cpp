/*
 * Lets a handler take the request body as it arrives and learn that its client has gone, all
 * through the CallState shared with the connection. Waiters sleep on changed_ and look at state_
 * under mutex_; hooks and body_taken() run with it released.
 */
#include "rpc/transport_call.hpp"

namespace rpc::detail {

runtime::Task<std::expected<std::optional<std::string>, Status>> TransportCall::read_body() {
  co_await changed_.wait_until(
      mutex_, [&] { return !state_.body.empty() || state_.body_ended || state_.gone; });
  std::string chunk;
  {
    std::lock_guard lock(mutex_);
    // Bytes left in the buffer come first, even after the client has gone, and a finished body
    // gives nullopt rather than Cancelled.
    if (state_.body.empty()) {
      if (state_.body_ended) co_return std::optional<std::string>();
      co_return std::unexpected(Status(StatusCode::Cancelled, "the client went away"));
    }
    chunk.swap(state_.body);
    body_taken_locked(chunk.size());
  }
  body_taken();
  co_return std::optional<std::string>(std::move(chunk));
}

bool TransportCall::response_started() const {
  std::lock_guard lock(mutex_);
  return state_.started;
}

bool TransportCall::client_gone() const {
  std::lock_guard lock(mutex_);
  return state_.gone;
}

runtime::Task<void> TransportCall::wait_client_gone() {
  {
    std::lock_guard lock(mutex_);
    ++state_.gone_watchers;
  }
  // Also when the wait is cancelled.
  struct Watching {
    TransportCall& call;
    ~Watching() {
      std::lock_guard lock(call.mutex_);
      --call.state_.gone_watchers;
    }
  } watching{*this};
  co_await changed_.wait_until(mutex_, [&] { return state_.gone; });
}

GoneWatch TransportCall::on_client_gone(std::move_only_function<void()> react) {
  auto hook = std::make_shared<GoneHook>(std::move(react));
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    gone = state_.gone;
    ++state_.gone_watchers;
    if (!gone) state_.gone_hooks.push_back(hook);
  }
  if (gone) hook->run();
  return GoneWatch([this, hook] {
    {
      std::lock_guard lock(mutex_);
      --state_.gone_watchers;
      std::erase(state_.gone_hooks, hook);
    }
    // Outside mutex_: this blocks while the reaction runs, and a reaction that calls client_gone()
    // needs mutex_ to finish.
    hook->take_back();
  });
}

}  // namespace rpc::detail
