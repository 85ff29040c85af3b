#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "rpc/server_call.hpp"
#include "rpc/server_limits.hpp"
#include "runtime/task.hpp"

namespace rpc {

// Why the server could not serve: its display text is "transport error"; the
// operating system's cause is kept beside it.
struct ServerError {
  std::error_code cause;
  std::string text() const { return "transport error"; }
};

// Makes the service that answers an attempt's requests (the router).
using RouterFactory = std::function<std::shared_ptr<Service>()>;
using LineSink = std::function<void(std::string_view)>;

// The layers every request passes, outermost first: the client's deadline,
// CORS, the gRPC-Web translation, then `router`.
std::shared_ptr<Service> make_server_layers(std::shared_ptr<Service> router);

// An endpoint as address:port ("127.0.0.1:6015", "[::1]:6015").
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Binds `endpoint` and serves gRPC and gRPC-Web on it, over HTTP/2 and
// HTTP/1.1, until the process ends; console lines go to `print`. When the
// port is in use it tries the next port once. Connections that stay in a
// phase past its deadline in `limits` are closed. While the bound on open
// connections is reached, a new connection takes the place of an idle one,
// and is closed as soon as it is accepted when every connection is serving.
// Ends only with an error: the bind failed for another reason, or both ports
// were in use.
runtime::Task<std::expected<void, ServerError>> run_grpc_web_server(
    boost::asio::ip::tcp::endpoint endpoint, RouterFactory make_router, LineSink print = {},
    ServerLimits limits = {});

}  // namespace rpc
