/*
 * Makes the two kinds of call on top of a channel's lease. Both take the current lease or wait for
 * a shared reconnect, then move it into a Call together with the framed request, so the session
 * stays open for as long as the call holds it. They differ in what they await: the whole reply, or
 * just the first event.
 */
#include <variant>

#include "rpc/client/call.hpp"
#include "rpc/client/channel.hpp"
#include "rpc/client/framing.hpp"

namespace rpc {

runtime::Task<std::expected<std::string, Status>> Channel::unary(std::string path,
                                                                 std::string request) {
  // Keeps the channel alive across the suspensions below, since members are still read after them.
  auto self = shared_from_this();
  auto lease = usable_lease();
  if (!lease) {
    auto waited = co_await wait_until_ready();
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    lease = std::move(*waited);
  }
  client_detail::Call call(std::move(lease), std::move(path), frame_message(request),
                           options_.max_receive_message_size);
  auto reply = co_await call.unary_reply();
  // The status is checked before the message, so an error wins even if a message came with it.
  if (!reply.status.ok()) co_return std::unexpected(std::move(reply.status));
  if (!reply.message) co_return std::unexpected(Status::internal("Missing response message."));
  co_return std::move(*reply.message);
}

runtime::Task<std::expected<ServerStream, Status>> Channel::server_stream(std::string path,
                                                                          std::string request) {
  auto self = shared_from_this();
  auto lease = usable_lease();
  if (!lease) {
    auto waited = co_await wait_until_ready();
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    lease = std::move(*waited);
  }
  auto call = std::make_unique<client_detail::Call>(
      std::move(lease), std::move(path), frame_message(request), options_.max_receive_message_size);
  // The service's first answer is its response headers, or the whole reply
  // when it fails at once.
  auto event = co_await call->next();
  // An end as first event means there will be no messages: an error status fails the call, while
  // OK gives a stream with no call behind it. Otherwise the call moves into the stream, which
  // reads the rest.
  if (auto* end = std::get_if<client_detail::CallEnd>(&event)) {
    if (!end->status.ok()) co_return std::unexpected(std::move(end->status));
    co_return ServerStream(nullptr);
  }
  co_return ServerStream(std::move(call));
}

}  // namespace rpc
