#include "rpc/server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rpc/connection.hpp"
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
// clients and the processes that the manager starts.
constexpr rlim_t kDescriptorReserve = 1024;

// Raises the process's soft descriptor limit, within its hard one, so that
// the bound on connections is reached before the descriptors run out: the
// usual soft limit of 1024 would otherwise end accept for every client first.
void make_room_for(std::size_t max_connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(max_connections) + kDescriptorReserve;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Counts a connection as open for as long as its task lives, however it ends.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
    ++*open_;
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { --*open_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

runtime::Task<void> serve_counted(tcp::socket socket, std::shared_ptr<Service> layers,
                                  [[maybe_unused]] std::shared_ptr<OpenConnection> counted) {
  co_await serve_connection(std::move(socket), std::move(layers));
}

runtime::Task<void> accept_forever(tcp::acceptor& acceptor, std::shared_ptr<Service> layers,
                                   std::size_t max_connections) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await runtime::sleep(kAcceptPause);
      continue;
    }
    boost::system::error_code ignored;
    if (open->load() >= max_connections) {
      // Refused at once, so the client learns it instead of waiting; the
      // connections already open keep what they serve.
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    runtime::spawn(
        serve_counted(std::move(socket), layers, std::make_shared<OpenConnection>(open)));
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
                                                                       std::size_t max_connections) {
  if (!print) print = runtime::print_line;
  make_room_for(max_connections);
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
        print(fmt::format("Port {} is already in use. Trying port {} instead.", endpoint.port(), next));
        endpoint.port(next);
        fell_back = true;
        continue;
      }
      co_return std::unexpected(ServerError{acceptor.error()});
    }
    print(fmt::format("gRPC-Web server listening on {}", endpoint_text(acceptor->local_endpoint())));
    co_await accept_forever(*acceptor, std::move(layers), max_connections);
  }
}

}  // namespace rpc
