/*
 * Pulls body chunks from the call, feeds them to a MessageReader and hands each message that
 * becomes whole to the caller's check. The first failure from any of these steps ends the read and
 * becomes the result. Chunk borders and message borders are independent, so one chunk may complete
 * several messages or none.
 */
#include "rpc/grpc_messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rpc/message_reader.hpp"
#include "runtime/quote.hpp"

namespace rpc {

namespace {

// Checks lead byte, length, continuation bytes and code point of each sequence; an empty string
// passes.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte is at i + extra, so that index must exist: E2 82 alone has i = 0,
    // extra = 2, size 2 and fails.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to the
    // surrogate 0xD800 and fails as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The encoding's name as text, or its bytes in decimal when it is not UTF-8;
// past the bound, its start then "...".
std::string encoding_display(std::string_view value) {
  using runtime::kEchoBound;
  if (is_utf8(value)) return runtime::echo_bound(value);
  // The bytes FF 01 come out as "[255, 1]".
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(value.size(), kEchoBound); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(value[i]));
  }
  if (value.size() > kEchoBound) out += ", ...";
  out += "]";
  return out;
}

}  // namespace

runtime::Task<std::expected<void, Status>> read_request_messages(ServerCall& call,
                                                                 const MessageCheck& check) {
  if (auto encoding = call.head().header("grpc-encoding"); encoding && *encoding != "identity") {
    Status status(StatusCode::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported",
                              encoding_display(*encoding)));
    status.metadata.emplace_back("grpc-accept-encoding", "identity");
    co_return std::unexpected(std::move(status));
  }
  MessageReader reader;
  bool any = false;
  for (;;) {
    auto chunk = co_await call.read_body();
    // Two layers: an error means the body could not be read, an empty optional that it has ended.
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    reader.feed(**chunk);
    while (auto item = reader.next()) {
      if (!*item) co_return std::unexpected(std::move(item->error()));
      if (auto refusal = check(**item)) co_return std::unexpected(std::move(*refusal));
      any = true;
    }
  }
  // Comes before the check of `any`, so a body cut off inside its first message reports that and
  // not a missing message.
  if (auto eof = reader.finish()) co_return std::unexpected(std::move(*eof));
  if (!any) co_return std::unexpected(Status::internal("Missing request message."));
  co_return std::expected<void, Status>();
}

}  // namespace rpc
