/*
 * Frames outgoing gRPC messages and cuts an incoming byte stream back into messages. Bytes enter
 * through feed and leave through next, which keeps a decoded prefix in pending_length_ until the
 * whole message is in the buffer. The first refused prefix is stored in refusal_; from then on
 * feed drops its input, and next and finish keep giving that same status.
 */
#include "rpc/message_reader.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace rpc {

std::string frame_message(std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 5);
  auto n = static_cast<std::uint32_t>(message.size());
  framed.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<char>((n >> shift) & 0xFF));
  framed.append(message);
  return framed;
}

Status refuse_request_prefix(const PrefixFault& fault) {
  switch (fault.kind) {
    case PrefixFault::Kind::Compressed:
      return Status::internal(
          "protocol error: received message with compressed-flag but no grpc-encoding was "
          "specified");
    case PrefixFault::Kind::UnknownFlag:
      return Status::internal(fmt::format(
          "protocol error: received message with invalid compression flag: {} (valid flags are "
          "0 and 1), while sending request",
          fault.flag));
    // Leaves the switch for the return below it, since this kind alone ends with OutOfRange
    // instead of Internal.
    case PrefixFault::Kind::TooLong:
      break;
  }
  return Status(StatusCode::OutOfRange,
                fmt::format("Error, decoded message length too large: found {} bytes, the "
                            "limit is: {} bytes",
                            fault.length, fault.limit));
}

void MessageReader::feed(std::string_view bytes) {
  if (refusal_) return;
  // Consumed bytes are erased only once they fill at least half of the buffer, so the bytes moved
  // never outnumber those dropped. With 100 bytes held, an offset of 49 is left alone and one of
  // 50 is erased.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::expected<std::string, Status>> MessageReader::next() {
  if (refusal_) return std::unexpected(*refusal_);
  if (!pending_length_) {
    if (available() < 5) return std::nullopt;
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative when they are
    // widened.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[offset_ + i]); };
    unsigned flag = byte(0);
    std::size_t length = (std::size_t{byte(1)} << 24) | (std::size_t{byte(2)} << 16) |
                         (std::size_t{byte(3)} << 8) | std::size_t{byte(4)};
    std::optional<PrefixFault::Kind> fault;
    if (flag == 1)
      fault = PrefixFault::Kind::Compressed;
    else if (flag != 0)
      fault = PrefixFault::Kind::UnknownFlag;
    else if (length > max_message_bytes_)
      fault = PrefixFault::Kind::TooLong;
    if (fault) {
      refusal_ = refuse_(PrefixFault{*fault, flag, length, max_message_bytes_});
      return std::unexpected(*refusal_);
    }
    offset_ += 5;
    // Kept across calls, so an incomplete message does not have its prefix read twice. A length of
    // 0 still counts as set and gives an empty message at once.
    pending_length_ = length;
  }
  if (available() < *pending_length_) return std::nullopt;
  std::string message = buffer_.substr(offset_, *pending_length_);
  offset_ += *pending_length_;
  pending_length_.reset();
  return message;
}

std::optional<Status> MessageReader::finish() const {
  if (refusal_) return refusal_;
  if (mid_message()) return Status::internal("Unexpected EOF decoding stream.");
  return std::nullopt;
}

}  // namespace rpc
