#include "rpc/deadline.hpp"

#include <chrono>

#include "rpc/grpc_replies.hpp"
#include "rpc/grpc_timeout.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace rpc {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  auto now = runtime::now();
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max()
                         : now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Completes when the deadline has passed before the response began; once the
// response is under way it only waits for the client to go.
runtime::Task<void> expire(ServerCall& call, Clock::time_point deadline) {
  co_await runtime::sleep_until(deadline);
  if (call.response_started()) co_await call.wait_client_gone();
}

runtime::Task<void> call_within(Service& next, ServerCall& call, std::chrono::nanoseconds timeout) {
  auto outcome =
      co_await runtime::select_random(next.call(call), expire(call, deadline_after(timeout)));
  if (outcome.index() == 1 && !call.response_started()) {
    co_await send_status(call, Status(StatusCode::Cancelled, "Timeout expired"));
  }
}

}  // namespace

// Not a coroutine: a call without a deadline, such as a stream held open for
// hours, keeps no frame of this layer alive.
runtime::Task<void> DeadlineLayer::call(ServerCall& call) {
  auto header = call.head().header("grpc-timeout");
  auto timeout = header ? parse_grpc_timeout(*header) : std::nullopt;
  if (!timeout) return next_->call(call);
  return call_within(*next_, call, *timeout);
}

}  // namespace rpc
