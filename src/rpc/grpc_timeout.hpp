#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rpc {

// The time a "grpc-timeout" value allows: one to eight ASCII digits and a
// unit (H, M, S, m, u, n). Anything else gives nullopt, which means no
// deadline. Values beyond what nanoseconds hold saturate.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

}  // namespace rpc
