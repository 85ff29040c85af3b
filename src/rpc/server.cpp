#include "rpc/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "rpc/connection.hpp"
#include "rpc/connection_table.hpp"
#include "rpc/cors.hpp"
#include "rpc/deadline.hpp"
#include "rpc/grpc_web.hpp"
#include "runtime/console_line.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace rpc {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 128;
// Accept fails at once while the process is out of descriptors; a short
// pause keeps that from spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

std::expected<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                            const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Gives the plain bind of other systems: a port left in TIME_WAIT can be
  // bound again, one that another socket listens on cannot.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return acceptor;
}

// Descriptors kept beside the connections for the stores, the companions'
// clients and the processes that the manager starts; half of them when the
// system grants fewer than twice as many.
constexpr rlim_t kDescriptorReserve = 1024;

// Raises the process's soft descriptor limit, within its hard one, so that
// the bound on connections is reached before the descriptors run out: the
// usual soft limit of 1024 would otherwise end accept for every client first.
// Gives the bound that the descriptors then granted can hold beside the
// reserve, at most `max_connections`.
std::size_t make_room_for(std::size_t max_connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return max_connections;
  rlim_t wanted = static_cast<rlim_t>(max_connections) + kDescriptorReserve;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return max_connections;
  const rlim_t usable = limit.rlim_cur - std::min(kDescriptorReserve, limit.rlim_cur / 2);
  return static_cast<std::size_t>(std::min<rlim_t>(usable, max_connections));
}

runtime::Task<void> serve_admitted(tcp::socket socket, std::shared_ptr<Service> layers,
                                   std::shared_ptr<detail::ConnectionSlot> slot) {
  co_await serve_connection(std::move(socket), std::move(layers), std::move(slot));
}

runtime::Task<void> accept_forever(tcp::acceptor& acceptor, std::shared_ptr<Service> layers,
                                   const ServerLimits& limits) {
  auto table = std::make_shared<detail::ConnectionTable>(limits);
  auto sweeper = runtime::spawn(detail::ConnectionTable::sweep(table));
  struct StopSweeper {
    runtime::JoinHandle<void>& task;
    ~StopSweeper() { task.abort(); }
  } stop_sweeper{sweeper};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await runtime::sleep(kAcceptPause);
      continue;
    }
    boost::system::error_code ignored;
    auto slot = table->admit();
    if (!slot) {
      // Every connection is serving: refused at once, so the client learns
      // it instead of waiting, and the others keep what they serve.
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    runtime::spawn(serve_admitted(std::move(socket), layers, std::move(slot)));
  }
}

}  // namespace

std::shared_ptr<Service> make_server_layers(std::shared_ptr<Service> router) {
  return std::make_shared<DeadlineLayer>(
      std::make_shared<CorsLayer>(std::make_shared<GrpcWebLayer>(std::move(router))));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

runtime::Task<std::expected<void, ServerError>> run_grpc_web_server(tcp::endpoint endpoint,
                                                                    RouterFactory make_router,
                                                                    LineSink print,
                                                                    ServerLimits limits) {
  if (!print) print = runtime::print_line;
  limits.max_connections = make_room_for(limits.max_connections);
  // Connections are spawned on the runtime itself, not on this task's strand.
  auto executor = runtime::Runtime::current().executor();
  bool fell_back = false;
  for (;;) {
    print(fmt::format("Attempting to start gRPC-Web server on {}", endpoint_text(endpoint)));
    auto layers = make_server_layers(make_router());
    auto acceptor = bind_listener(executor, endpoint);
    if (!acceptor) {
      if (!fell_back && acceptor.error() == std::errc::address_in_use) {
        auto next = static_cast<unsigned short>(endpoint.port() + 1);
        print(fmt::format("Port {} is already in use. Trying port {} instead.", endpoint.port(),
                          next));
        endpoint.port(next);
        fell_back = true;
        continue;
      }
      co_return std::unexpected(ServerError{acceptor.error()});
    }
    print(
        fmt::format("gRPC-Web server listening on {}", endpoint_text(acceptor->local_endpoint())));
    co_await accept_forever(*acceptor, std::move(layers), limits);
  }
}

}  // namespace rpc
