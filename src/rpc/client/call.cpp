#include "rpc/client/call.hpp"

#include <boost/asio/post.hpp>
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
  boost::asio::post(lease_->session()->strand(),
                    [lease = lease_, state = state_] { lease->session()->cancel(state); });
}

runtime::Task<CallEvent> Call::wait_event(PollFn poll) {
  // The waiter's parking is a named object: GCC 12 mishandles class-type
  // temporaries that are passed by value inside a co_await expression.
  // The request goes out with the first wait: one hop to the session.
  const bool start = !std::exchange(started_, true);
  auto park = [session = lease_->session(), state = state_, poll,
               start](std::shared_ptr<Waiter<CallEvent>> waiter) {
    boost::asio::post(session->strand(),
                      [session, state, poll, start, waiter = std::move(waiter)]() mutable {
                        if (start) session->start(state);
                        ((*session).*poll)(state, std::move(waiter));
                      });
  };
  auto event = co_await wait_for<CallEvent>(park);
  co_return event;
}

runtime::Task<CallEvent> Call::next() {
  auto event = co_await wait_event(&Http2Session::poll);
  ended_ = std::holds_alternative<CallEnd>(event);
  co_return event;
}

runtime::Task<UnaryReply> Call::unary_reply() {
  auto event = co_await wait_event(&Http2Session::poll_unary);
  ended_ = true;
  co_return std::move(std::get<UnaryReply>(event));
}

}  // namespace rpc::client_detail
