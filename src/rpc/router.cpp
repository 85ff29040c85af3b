#include "rpc/router.hpp"

#include "rpc/grpc_replies.hpp"

namespace rpc {

void Router::add_route(std::string prefix, std::shared_ptr<Service> service) {
  routes_.emplace_back(std::move(prefix), std::move(service));
}

namespace {

runtime::Task<void> unimplemented(ServerCall& call) {
  co_await send_status(call, Status::unimplemented());
}

}  // namespace

// Not a coroutine: the routed call keeps no frame of the router alive.
runtime::Task<void> Router::call(ServerCall& call) {
  std::string_view path = call.head().path();
  for (const auto& [prefix, service] : routes_) {
    if (path.starts_with(prefix)) return service->call(call);
  }
  return unimplemented(call);
}

}  // namespace rpc
