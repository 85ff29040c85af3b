#pragma once

#include <memory>

#include "rpc/server_call.hpp"

namespace rpc {

// Applies the client's "grpc-timeout" to `next`: when it passes before the
// response has begun, `next` is cancelled and the call ends with Cancelled
// "Timeout expired". A missing or unreadable value sets no deadline.
class DeadlineLayer : public Service {
 public:
  explicit DeadlineLayer(std::shared_ptr<Service> next) : next_(std::move(next)) {}
  runtime::Task<void> call(ServerCall& call) override;

 private:
  std::shared_ptr<Service> next_;
};

}  // namespace rpc
