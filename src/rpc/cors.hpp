#pragma once

#include <memory>

#include "rpc/server_call.hpp"

namespace rpc {

// Lets pages of any origin call `next`: answers every OPTIONS request itself
// (200, any origin, method and header) and adds the origin, vary and
// exposed-headers fields to every other response.
class CorsLayer : public Service {
 public:
  explicit CorsLayer(std::shared_ptr<Service> next) : next_(std::move(next)) {}
  runtime::Task<void> call(ServerCall& call) override;

 private:
  std::shared_ptr<Service> next_;
};

}  // namespace rpc
