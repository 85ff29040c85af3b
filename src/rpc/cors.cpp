/*
 * Passes each call except OPTIONS to `next_` inside a wrapper whose send_headers appends the
 * cross-origin fields to the head on its way out, so refusals sent by the service carry them too.
 */
#include "rpc/cors.hpp"

namespace rpc {

namespace {

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Without the exposed grpc-status and grpc-message a page on another origin
// could not read why a call failed.
constexpr const char* kExposed = "grpc-status, grpc-message, grpc-status-details-bin";

class CorsCall : public ForwardingCall {
 public:
  using ForwardingCall::ForwardingCall;

  // Body and trailers are not overridden here: the fields belong to the head alone.
  runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) override {
    headers.emplace_back("access-control-allow-origin", "*");
    headers.emplace_back("vary", kVary);
    headers.emplace_back("access-control-expose-headers", kExposed);
    co_await inner_.send_headers(status, std::move(headers), end);
  }
};

Headers preflight_headers() {
  return {{"access-control-allow-origin", "*"},
          {"vary", kVary},
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"}};
}

}  // namespace

runtime::Task<void> CorsLayer::call(ServerCall& call) {
  if (call.head().method == "OPTIONS") {
    co_await call.send_headers(200, preflight_headers(), true);
    co_return;
  }
  // Lives in this coroutine's frame, which the co_await below holds until `next_` is done, so the
  // reference handed on stays valid.
  CorsCall cors(call);
  co_await next_->call(cors);
}

}  // namespace rpc
