#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/server_call.hpp"

namespace rpc_test {

// What the test service saw, for the tests to wait on.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> cancelled{0};        // handlers that ended by cancellation
  std::atomic<int> saw_client_gone{0};  // open streams whose client went away
};

// The rpc_test.Echo service over the transport's helpers, served under
// "/rpc_test.Echo/".
std::shared_ptr<rpc::Service> make_echo_service(std::shared_ptr<Probe> probe);

// The framed body of a unary Echo call that carries `text`.
std::string echo_body(std::string_view text = {});

}  // namespace rpc_test
