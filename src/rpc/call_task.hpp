#pragma once

#include <memory>

#include "rpc/server_call.hpp"
#include "runtime/task.hpp"

namespace rpc::detail {

// The body of a request's task: `service` answers `call`, and the call is
// released however that ends (done, failed or cancelled).
template <class Call>
runtime::Task<void> run_call(std::shared_ptr<Call> call, std::shared_ptr<Service> service) {
  struct Release {
    Call& call;
    ~Release() { call.release(); }
  } release{*call};
  co_await service->call(*call);
}

}  // namespace rpc::detail
