#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

#include "rpc/message_reader.hpp"
#include "rpc/status.hpp"

namespace rpc::client_detail {

// Cuts a stream of reply DATA bytes into gRPC messages, whatever the
// chunking, with the server's MessageReader and the client's wording.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_size);

  // Appends every message that `bytes` completes to `out`. Fails with
  // Internal for a compressed frame or unknown flags, and with
  // ResourceExhausted for a message over the limit; feed no more after that.
  std::expected<void, Status> feed(std::string_view bytes, std::deque<std::string>& out);

  // True while the bytes of an unfinished frame are held.
  bool mid_message() const { return reader_.mid_message(); }

 private:
  MessageReader reader_;
};

}  // namespace rpc::client_detail
