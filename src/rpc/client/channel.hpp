#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/client/endpoint.hpp"
#include "rpc/client/server_stream.hpp"
#include "rpc/client/transport_error.hpp"
#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace rpc {

namespace client_detail {
class SessionLease;
template <class T>
class Waiter;
}  // namespace client_detail

struct ChannelOptions {
  // Reply messages larger than this fail their call with ResourceExhausted.
  std::size_t max_receive_message_size = 4 * 1024 * 1024;
};

// A gRPC channel over one HTTP/2 connection (prior knowledge, plain TCP) to
// one endpoint; copies of the shared pointer share it. Calls on it run
// concurrently over the one connection. No call has a time limit.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Connects to "http://host:port" at once, with one attempt. Fails with a
  // TransportError (display text "transport error") when the endpoint does
  // not parse or resolve, or nothing accepts the connection.
  static runtime::Task<std::expected<std::shared_ptr<Channel>, TransportError>> connect(
      std::string endpoint, ChannelOptions options = {});

  // Sends one request message on `path` and gives the reply message. Fails
  // with the status that the service sent; with Unknown "Service was not
  // ready: transport error" when the connection had gone and one attempt to
  // connect again failed; with Internal "Missing response message." for an
  // OK reply without a message; with Unavailable when the connection is lost
  // during the call.
  runtime::Task<std::expected<std::string, Status>> unary(std::string path, std::string request);

  // Opens a server-streaming call and gives its reply stream once the
  // service has answered. Fails as unary() does when the call cannot be made
  // or the service's first answer is an error status.
  runtime::Task<std::expected<ServerStream, Status>> server_stream(std::string path,
                                                                   std::string request);

  // True while the channel holds a connection that takes new calls.
  bool connected() const;
  const Endpoint& endpoint() const { return endpoint_; }

  struct Private;
  Channel(const Private&, boost::asio::any_io_executor executor, Endpoint endpoint,
          ChannelOptions options, std::shared_ptr<client_detail::SessionLease> lease);
  ~Channel();

 private:
  using LeaseWaiter = client_detail::Waiter<std::shared_ptr<client_detail::SessionLease>>;

  // The connection's lease while it takes calls, else none.
  std::shared_ptr<client_detail::SessionLease> usable_lease() const;
  // Waits for the connection that callers who found none share.
  runtime::Task<std::expected<std::shared_ptr<client_detail::SessionLease>, Status>>
  wait_until_ready();
  void wait_for_session(std::shared_ptr<LeaseWaiter> waiter);
  static runtime::Task<void> reconnect(std::shared_ptr<Channel> self);

  boost::asio::any_io_executor executor_;
  Endpoint endpoint_;
  ChannelOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<client_detail::SessionLease> lease_;
  bool reconnecting_ = false;
  std::vector<std::shared_ptr<LeaseWaiter>> waiters_;
};

}  // namespace rpc
