#pragma once

#include <grpcpp/server_context.h>

#include <chrono>

namespace companions {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread started
// after it, so that the main thread can await them. Construct it first in main.
class StopSignals {
 public:
  StopSignals();

  // Waits up to `timeout` for SIGTERM or SIGINT; true when one arrived.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Waits for SIGTERM or SIGINT.
  void wait() const;
};

// Tells every call in progress that the companion is going away.
void request_stop();

// Waits within a call until `deadline`. Gives OK when it has passed, or the
// status the handler should end with: CANCELLED when the client has gone,
// UNAVAILABLE when the companion is stopping.
grpc::Status pause_until(grpc::ServerContext& context,
                         std::chrono::steady_clock::time_point deadline);

// As pause_until, for `duration` from now.
grpc::Status pause_for(grpc::ServerContext& context, std::chrono::milliseconds duration);

}  // namespace companions
