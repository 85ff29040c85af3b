/*
 * Compares the request path with the prefixes in the order they were added, and the first match
 * wins, so a longer prefix must be added before a shorter one that covers it.
 */
#include "rpc/router.hpp"

#include "rpc/grpc_replies.hpp"

namespace rpc {

void Router::add_route(std::string prefix, std::shared_ptr<Service> service) {
  routes_.emplace_back(std::move(prefix), std::move(service));
}

runtime::Task<void> Router::call(ServerCall& call) {
  std::string_view path = call.head().path();
  for (const auto& [prefix, service] : routes_) {
    if (path.starts_with(prefix)) {
      co_await service->call(call);
      co_return;
    }
  }
  co_await send_status(call, Status::unimplemented());
}

}  // namespace rpc
