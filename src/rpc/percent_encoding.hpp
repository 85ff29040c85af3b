#pragma once

#include <string>
#include <string_view>

namespace rpc {

// The "grpc-message" form of a status message: control bytes, 0x7F, bytes
// above 0x7F and the characters ` "#%<>`?{}` and blank become "%XX".
std::string percent_encode_grpc_message(std::string_view message);

// A received "grpc-message" with its %XX escapes undone (either case of hex
// digit); a broken escape stays as it is.
std::string percent_decode_grpc_message(std::string_view text);

}  // namespace rpc
