#pragma once

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/client/channel.hpp"

namespace rpc {

namespace client_detail {

// The text of a decoder's error: the text itself, its text(), or its fmt form.
template <class E>
std::string decode_error_text(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { error.text(); }) {
    return std::string(error.text());
  } else {
    return fmt::to_string(error);
  }
}

template <class Reply, class Decode>
std::expected<Reply, Status> decode_reply(Decode& decode, const std::string& bytes) {
  auto decoded = decode(std::string_view(bytes));
  if (!decoded) return std::unexpected(Status::internal(decode_error_text(decoded.error())));
  return std::move(*decoded);
}

template <class Reply, class Decode>
runtime::Task<std::expected<Reply, Status>> unary_decoded(std::shared_ptr<Channel> channel,
                                                          std::string path, std::string request,
                                                          Decode decode) {
  auto reply = co_await channel->unary(std::move(path), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_reply<Reply>(decode, *reply);
}

}  // namespace client_detail

// A server stream whose items are decoded with `Decode`, a callable from the
// message bytes to std::expected<Reply, E>. An item that does not decode ends
// the stream with an Internal error item carrying the decoder's text.
template <class Reply, class Decode>
class TypedStream {
 public:
  TypedStream(ServerStream stream, Decode decode)
      : stream_(std::move(stream)), decode_(std::move(decode)) {}

  // As ServerStream::next, with decoded items.
  runtime::Task<std::optional<std::expected<Reply, Status>>> next() {
    if (!stream_) co_return std::nullopt;
    auto item = co_await stream_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    auto decoded = client_detail::decode_reply<Reply>(decode_, **item);
    if (!decoded) stream_.reset();
    co_return decoded;
  }

 private:
  std::optional<ServerStream> stream_;
  Decode decode_;
};

// Calls a unary method with a generated request message and decodes the
// reply with `decode` (as for TypedStream). Fails as Channel::unary does, or
// with Internal and the decoder's text when the reply does not decode.
template <class Reply, class Request, class Decode>
runtime::Task<std::expected<Reply, Status>> unary_call(std::shared_ptr<Channel> channel,
                                                       std::string path, const Request& request,
                                                       Decode decode) {
  std::string bytes;
  request.SerializeToString(&bytes);
  return client_detail::unary_decoded<Reply>(std::move(channel), std::move(path), std::move(bytes),
                                             std::move(decode));
}

namespace client_detail {

template <class Reply, class Decode>
runtime::Task<std::expected<TypedStream<Reply, Decode>, Status>> stream_decoded(
    std::shared_ptr<Channel> channel, std::string path, std::string request, Decode decode) {
  auto stream = co_await channel->server_stream(std::move(path), std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return TypedStream<Reply, Decode>(std::move(*stream), std::move(decode));
}

}  // namespace client_detail

// Opens a server-streaming method with a generated request message; its
// items are decoded with `decode`. Fails as Channel::server_stream does.
template <class Reply, class Request, class Decode>
runtime::Task<std::expected<TypedStream<Reply, Decode>, Status>> server_stream_call(
    std::shared_ptr<Channel> channel, std::string path, const Request& request, Decode decode) {
  std::string bytes;
  request.SerializeToString(&bytes);
  return client_detail::stream_decoded<Reply>(std::move(channel), std::move(path), std::move(bytes),
                                              std::move(decode));
}

}  // namespace rpc
