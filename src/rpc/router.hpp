#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rpc/server_call.hpp"

namespace rpc {

// Sends each request to the service of the first route whose prefix starts
// its path; every other path is answered with Unimplemented (12), no message
// and an empty body.
class Router : public Service {
 public:
  // Routes every path that begins with `prefix` (e.g. "/pkg.Service/") to
  // `service`.
  void add_route(std::string prefix, std::shared_ptr<Service> service);

  runtime::Task<void> call(ServerCall& call) override;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> routes_;
};

}  // namespace rpc
