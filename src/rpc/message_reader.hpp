#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/status.hpp"

namespace rpc {

// The largest request message the server takes: 4 MiB.
inline constexpr std::size_t kMaxRequestMessageBytes = 4 * 1024 * 1024;

// A message framed as on the wire: flag 0, four-byte big-endian length, bytes.
std::string frame_message(std::string_view message);

// What is wrong with a message prefix that is refused.
struct PrefixFault {
  enum class Kind { Compressed, UnknownFlag, TooLong };
  Kind kind;
  unsigned flag;
  std::size_t length;
  std::size_t limit;
};

// Turns a refused prefix into the status that ends the call. The server and
// the client word their refusals differently.
using PrefixRefusal = Status (*)(const PrefixFault& fault);

// The server's refusal of a request message prefix.
Status refuse_request_prefix(const PrefixFault& fault);

// Splits a gRPC body (flag byte, four-byte big-endian length, message) into
// messages as its bytes arrive in pieces of any size. A prefix with a flag
// other than 0, or a length above the limit, is refused as soon as its five
// bytes are in, before any of the message.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message_bytes = kMaxRequestMessageBytes,
                         PrefixRefusal refuse = refuse_request_prefix)
      : max_message_bytes_(max_message_bytes), refuse_(refuse) {}

  void feed(std::string_view bytes);

  // The next complete message, the status that refuses the next prefix, or
  // nullopt when more bytes are needed. After a refusal it refuses again.
  std::optional<std::expected<std::string, Status>> next();

  // True while the bytes of an unfinished prefix or message are held.
  bool mid_message() const { return pending_length_ || available() > 0; }

  // Once the body has ended: the status when it ended inside a prefix or a
  // message ("Unexpected EOF decoding stream."), else nullopt.
  std::optional<Status> finish() const;

 private:
  std::size_t available() const { return buffer_.size() - offset_; }

  std::size_t max_message_bytes_;
  PrefixRefusal refuse_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::size_t> pending_length_;
  std::optional<Status> refusal_;
};

}  // namespace rpc
