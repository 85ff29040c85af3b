#include "rpc/client/call.hpp"

#include <boost/asio/post.hpp>

#include "rpc/client/http2_session.hpp"

namespace rpc::client_detail {

Call::Call(std::shared_ptr<SessionLease> lease, std::string path, std::string framed_request,
           std::size_t max_message_size)
    : lease_(std::move(lease)),
      state_(std::make_shared<CallState>(std::move(path), std::move(framed_request),
                                         max_message_size)) {
  boost::asio::post(lease_->session()->strand(),
                    [session = lease_->session(), state = state_] { session->start(state); });
}

Call::~Call() {
  boost::asio::post(lease_->session()->strand(),
                    [lease = lease_, state = state_] { lease->session()->cancel(state); });
}

runtime::Task<CallEvent> Call::next() {
  // The waiter's parking is a named object: GCC 12 mishandles class-type
  // temporaries that are passed by value inside a co_await expression.
  auto park = [session = lease_->session(),
               state = state_](std::shared_ptr<Waiter<CallEvent>> waiter) {
    boost::asio::post(session->strand(), [session, state, waiter = std::move(waiter)]() mutable {
      session->poll(state, std::move(waiter));
    });
  };
  auto event = co_await wait_for<CallEvent>(park);
  co_return event;
}

}  // namespace rpc::client_detail
