#include "rpc/client/call.hpp"

#include <boost/asio/post.hpp>

#include "rpc/client/http2_session.hpp"

namespace rpc::detail {

Call::Call(std::shared_ptr<SessionLease> lease, std::string path, std::string framed_request,
           std::size_t max_message_size)
    : lease_(std::move(lease)),
      state_(std::make_shared<CallState>(std::move(path), std::move(framed_request), max_message_size)) {
  boost::asio::post(lease_->session()->strand(),
                    [session = lease_->session(), state = state_] { session->start(state); });
}

Call::~Call() {
  boost::asio::post(lease_->session()->strand(),
                    [lease = lease_, state = state_] { lease->session()->cancel(state); });
}

runtime::Task<CallEvent> Call::next() {
  auto session = lease_->session();
  auto state = state_;
  co_return co_await wait_for<CallEvent>([session, state](std::shared_ptr<Waiter<CallEvent>> waiter) {
    boost::asio::post(session->strand(), [session, state, waiter = std::move(waiter)]() mutable {
      session->poll(state, std::move(waiter));
    });
  });
}

}  // namespace rpc::detail
