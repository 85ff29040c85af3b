#include "server/serve.hpp"

#include <utility>

#include "gen_proto/ondara_manager/ondara_manager_server.hpp"
#include "runtime/console_line.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

std::shared_ptr<rpc::Router> make_router(ManagerContext context) {
  // Each router gets its own handler object and copy of the context, but the shared pointers in
  // the copies lead to the same state.
  auto handlers = std::make_shared<const MyOndaraManager>(std::move(context));
  auto service =
      std::make_shared<gen_proto::ondara_manager::OndaraManagerServer>(std::move(handlers));
  return gen_proto::ondara_manager::register_service_route(std::move(service));
}

runtime::Task<std::expected<void, rpc::ServerError>> serve(boost::asio::ip::tcp::endpoint endpoint,
                                                           ManagerContext context) {
  // Named, not temporaries: g++ 12 mishandles temporaries with destructors
  // inside a co_await expression.
  rpc::RouterFactory routers = [context = std::move(context)] { return make_router(context); };
  rpc::LineSink print = [](std::string_view line) { runtime::print_line(line); };
  co_return co_await rpc::run_grpc_web_server(endpoint, std::move(routers), std::move(print));
}

runtime::Task<std::expected<void, rpc::ServerError>> serve(
    boost::asio::ip::tcp::endpoint endpoint) {
  co_return co_await serve(endpoint, ManagerContext::process_wide());
}

}  // namespace server
