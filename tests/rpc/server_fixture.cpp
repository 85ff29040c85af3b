#include "server_fixture.hpp"

#include <thread>

#include "rpc/router.hpp"

namespace rpc_test {

void Lines::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  added_.notify_all();
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> Lines::wait_for(std::string_view prefix) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate also runs before the first sleep, so a line added earlier is found; after 20
  // seconds the result stays empty.
  added_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const auto& line : lines_) {
      if (std::string_view(line).starts_with(prefix)) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::shared_ptr<rpc::Service> make_echo_router(std::shared_ptr<Probe> probe) {
  auto router = std::make_shared<rpc::Router>();
  router->add_route("/rpc_test.Echo/", make_echo_service(std::move(probe)));
  return router;
}

namespace {

// The callables are named: g++ 12 can destroy temporaries of a co_await
// expression twice.
runtime::Task<void> serve_echo(boost::asio::ip::tcp::endpoint at, std::shared_ptr<Probe> probe,
                               Lines* lines, rpc::ServerLimits limits) {
  rpc::RouterFactory make_router = [probe] { return make_echo_router(probe); };
  rpc::LineSink print = [lines](std::string_view line) { lines->add(line); };
  co_await rpc::run_grpc_web_server(at, make_router, print, limits);
}

}  // namespace

TestServer::TestServer(rpc::ServerLimits limits) {
  runtime_.emplace(4);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  runtime::spawn(runtime_->executor(), serve_echo(endpoint, probe_, &lines_, limits));
  auto line = lines_.wait_for("gRPC-Web server listening on ");
  if (line) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

TestServer::~TestServer() {
  // The server coroutine holds a plain pointer to lines_, so the runtime has to go first.
  runtime_.reset();
}

}  // namespace rpc_test
