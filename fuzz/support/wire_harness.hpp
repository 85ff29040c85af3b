#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/server_call.hpp"
#include "runtime/runtime.hpp"

namespace fuzz {

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The one runtime of a fuzz process, started on first use.
runtime::Runtime& fuzz_runtime();

// The server's layers (deadline, CORS, gRPC-Web) over a router with one
// service, "/fuzz.Echo/": Unary answers with its first request message,
// Stream with each of them, anything else under it with Unimplemented.
std::shared_ptr<rpc::Service> echo_server();

// Serves one connection whose client sends `bytes` and then closes its
// sending side, while reading all the server answers until it closes.
void serve_connection_bytes(std::string_view bytes);

// Answers the client channel's first call with `bytes` as the server's side
// of the connection (from the server's first SETTINGS frame on), over a real
// loopback socket, then closes. The call is unary, or server streaming when
// `streaming`, and its reply is read to the end.
void answer_client_call(std::string_view bytes, bool streaming);

}  // namespace fuzz
