// gRPC message framing and the gRPC-Web deframer, binary and base64 text,
// behind the server's layers. The first byte picks the request's content
// type, accept and encoding headers and the method; the second the size of
// the pieces the body arrives in; the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "rpc/request_head.hpp"
#include "support/memory_call.hpp"
#include "support/wire_harness.hpp"

namespace {

constexpr std::string_view kContentTypes[] = {
    "application/grpc",
    "application/grpc-web",
    "application/grpc-web+proto",
    "application/grpc-web-text",
    "application/grpc-web-text+proto",
    "application/grpc+proto",
    "text/plain",
    "application/grpc-web-text",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const unsigned shape = data[0];
  const std::size_t piece = std::size_t{data[1]} + 1;
  auto body = fuzz::as_text(data + 2, size - 2);

  rpc::RequestHead head;
  head.method = (shape & 0x80) ? "PUT" : "POST";
  head.target = (shape & 0x40) ? "/fuzz.Echo/Stream" : "/fuzz.Echo/Unary";
  head.version = (shape & 0x20) ? rpc::HttpVersion::Http1 : rpc::HttpVersion::Http2;
  head.headers.emplace_back("content-type", std::string(kContentTypes[shape & 0x7]));
  if (shape & 0x8) head.headers.emplace_back("accept", "application/grpc-web-text");
  if (shape & 0x10) head.headers.emplace_back("grpc-encoding", (shape & 0x1) ? "gzip" : "identity");

  std::deque<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += piece)
    pieces.emplace_back(body.substr(at, piece));

  fuzz::MemoryCall call(std::move(head), std::move(pieces));
  fuzz::fuzz_runtime().block_on(fuzz::echo_server()->call(call));
  // Every request is answered, whatever its body held.
  if (!call.response_started()) std::abort();
  return 0;
}
