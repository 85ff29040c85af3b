// The HTTP/2 server connection fed a client's raw frames after the preface:
// SETTINGS, HEADERS with HPACK, CONTINUATION, DATA, RST_STREAM, WINDOW_UPDATE
// and whatever else arrives, with gRPC and gRPC-Web calls behind them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/wire_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(fuzz::as_text(data, size));
  fuzz::serve_connection_bytes(bytes);
  return 0;
}
