#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

#include "rpc/status.hpp"

namespace rpc::client_detail {

// One gRPC message as it goes on the wire: an uncompressed flag byte, the
// length as four big-endian bytes, then the message.
std::string frame_message(std::string_view message);

// Cuts a stream of DATA bytes into gRPC messages, whatever the chunking.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_size) : max_(max_message_size) {}

  // Appends every message that `bytes` completes to `out`. Fails with
  // Internal for a compressed frame or unknown flags, and with
  // ResourceExhausted for a message over the limit; feed no more after that.
  std::expected<void, Status> feed(std::string_view bytes, std::deque<std::string>& out);

  // True while the bytes of an unfinished frame are held.
  bool mid_message() const { return header_fill_ > 0 || in_body_; }

 private:
  std::size_t max_;
  std::array<unsigned char, 5> header_{};
  std::size_t header_fill_ = 0;
  bool in_body_ = false;
  std::size_t body_size_ = 0;
  std::string body_;
};

}  // namespace rpc::client_detail
