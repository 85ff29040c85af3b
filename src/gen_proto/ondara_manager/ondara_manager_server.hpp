#pragma once

#include <memory>

#include "gen_proto/ondara_manager/ondara_manager_service.hpp"
#include "rpc/router.hpp"
#include "rpc/server_call.hpp"

namespace gen_proto::ondara_manager {

// The service object that a route leads to: it picks the method by the
// request's whole path and runs that method's adapter, which reads and decodes
// the request, calls the handler and sends its reply or status. Every call
// gets an answer; a path that names no method gets unimplemented_method_response.
class OndaraManagerServer final : public rpc::Service {
 public:
  explicit OndaraManagerServer(std::shared_ptr<const OndaraManager> handlers);

  runtime::Task<void> call(rpc::ServerCall& call) override;

 private:
  std::shared_ptr<const OndaraManager> handlers_;
};

// The answer to a path under the service's route that names no method:
// status 200, "grpc-status: 12" and "content-type: application/grpc" alone.
runtime::Task<void> unimplemented_method_response(rpc::ServerCall& call);

// A new routing table whose one route, "/ondara_manager.OndaraManager/",
// leads to `server`; every other path gets the table's fallback.
std::shared_ptr<rpc::Router> register_service_route(std::shared_ptr<OndaraManagerServer> server);

}  // namespace gen_proto::ondara_manager
