// The HTTP/1.1 side of the server's port, fed a client's raw bytes: request
// lines, headers, bodies (chunked or not), gRPC-Web calls and CORS requests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/wire_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  auto bytes = fuzz::as_text(data, size);
  // What opens like the HTTP/2 preface is the other target's.
  auto lead = std::min(bytes.size(), kHttp2Preface.size());
  if (bytes.substr(0, lead) == kHttp2Preface.substr(0, lead)) return -1;
  fuzz::serve_connection_bytes(bytes);
  return 0;
}
