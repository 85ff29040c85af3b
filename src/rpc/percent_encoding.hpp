#pragma once

#include <string>
#include <string_view>

namespace rpc {

// The "grpc-message" form of a status message: control bytes, 0x7F, bytes
// above 0x7F and the characters ` "#%<>`?{}` and blank become "%XX".
std::string percent_encode_grpc_message(std::string_view message);

}  // namespace rpc
