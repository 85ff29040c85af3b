#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/server_call.hpp"
#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace rpc {

// Looks at one request message; a status refuses it and ends the call.
using MessageCheck = std::function<std::optional<Status>(std::string_view message)>;

// Reads the request body of a unary or server-streaming call to its end and
// hands every message to `check` in order. Fails with the status of the
// first refusal: a "grpc-encoding" other than "identity" (before any of the
// body is read), a refused message prefix, a body that ends inside a prefix
// or a message, one that holds no message, a refusal of `check`, or a body
// that cannot be read.
runtime::Task<std::expected<void, Status>> read_request_messages(ServerCall& call,
                                                                 const MessageCheck& check);

// Reads the one request message as `Message`: `decode` turns bytes into a
// message or the status that refuses them. Further messages are decoded as
// well and dropped. Fails as read_request_messages does.
template <class Message, class Decode>
runtime::Task<std::expected<Message, Status>> read_request(ServerCall& call, Decode decode) {
  std::optional<Message> first;
  // Named, not a temporary of the co_await expression: g++ 12 can destroy
  // such temporaries twice.
  MessageCheck check = [&](std::string_view bytes) -> std::optional<Status> {
    std::expected<Message, Status> decoded = decode(bytes);
    if (!decoded) return std::move(decoded.error());
    if (!first) first.emplace(std::move(*decoded));
    return std::nullopt;
  };
  auto outcome = co_await read_request_messages(call, check);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*first);
}

}  // namespace rpc
