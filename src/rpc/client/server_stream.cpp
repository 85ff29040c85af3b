/*
 * Gives out a call's replies one at a time and keeps call_ only until its end event, so an empty
 * call_ is the state that means the stream is over.
 */
#include "rpc/client/server_stream.hpp"

#include <variant>

#include "rpc/client/call.hpp"

namespace rpc {

ServerStream::ServerStream(std::unique_ptr<client_detail::Call> call) : call_(std::move(call)) {}
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&&) noexcept = default;
ServerStream::~ServerStream() = default;

runtime::Task<std::optional<std::expected<std::string, Status>>> ServerStream::next() {
  while (call_) {
    auto event = co_await call_->next();
    if (auto* message = std::get_if<client_detail::ReplyMessage>(&event))
      co_return std::move(message->bytes);
    if (auto* end = std::get_if<client_detail::CallEnd>(&event)) {
      // Dropped before the status is returned, so a later next() finds no call and gives nullopt,
      // after an error as after a clean end.
      call_.reset();
      if (end->status.ok()) co_return std::nullopt;
      co_return std::unexpected(std::move(end->status));
    }
  }
  co_return std::nullopt;
}

}  // namespace rpc
