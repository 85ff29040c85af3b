// The client channel's reading of a reply: the service's raw HTTP/2 bytes
// from its first SETTINGS frame on, with response headers, trailers or a
// trailers-only answer, gRPC message prefixes and percent-encoded
// grpc-message text. The first byte's low bit makes the call server
// streaming instead of unary.
#include <cstddef>
#include <cstdint>

#include "support/wire_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  fuzz::answer_client_call(fuzz::as_text(data + 1, size - 1), (data[0] & 1) != 0);
  return 0;
}
