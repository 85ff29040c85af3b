#include "rpc/client/call.hpp"

#include <utility>

#include "rpc/client/http2_session.hpp"

namespace rpc::client_detail {

Call::Call(std::shared_ptr<SessionLease> lease, std::string path, std::string framed_request,
           std::size_t max_message_size)
    : lease_(std::move(lease)),
      state_(std::make_shared<CallState>(std::move(path), std::move(framed_request),
                                         max_message_size)) {}

Call::~Call() {
  if (ended_ || !started_) return;
  lease_->session()->cancel(state_);
}

// Not a coroutine of its own: the wait copies `park` as it begins.
runtime::Task<CallEvent> Call::wait_event(bool unary) {
  // The request goes out with the first wait, from the caller's thread.
  const bool start = !std::exchange(started_, true);
  auto park = [session = lease_->session(), state = state_, start,
               unary](std::shared_ptr<Waiter<CallEvent>> waiter) {
    session->poll(state, std::move(waiter), start, unary);
  };
  return wait_for<CallEvent>(park);
}

runtime::Task<CallEvent> Call::next() {
  auto event = co_await wait_event(false);
  ended_ = std::holds_alternative<CallEnd>(event);
  co_return event;
}

runtime::Task<UnaryReply> Call::unary_reply() {
  auto event = co_await wait_event(true);
  ended_ = true;
  co_return std::move(std::get<UnaryReply>(event));
}

}  // namespace rpc::client_detail
