#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "rpc/client/http2_session.hpp"

namespace rpc::client_detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

runtime::Task<std::expected<std::shared_ptr<Http2Session>, TransportError>> Http2Session::open(
    Strand strand, Endpoint endpoint) {
  tcp::resolver resolver(strand);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kNoThrow);
  if (resolve_error)
    co_return std::unexpected(TransportError(
        fmt::format("cannot resolve {}: {}", endpoint.host, os_error_text(resolve_error))));

  tcp::socket socket(strand);
  auto [connect_error, peer] = co_await asio::async_connect(socket, addresses, kNoThrow);
  if (connect_error)
    co_return std::unexpected(TransportError(fmt::format(
        "cannot connect to {}: {}", endpoint.authority(), os_error_text(connect_error))));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::shared_ptr<Http2Session> session(
      new Http2Session(strand, std::move(socket), std::move(endpoint)));
  asio::co_spawn(strand, read_loop(session), asio::detached);
  asio::post(strand, [session] { session->flush(); });
  co_return session;
}

runtime::Task<void> Http2Session::read_loop(std::shared_ptr<Http2Session> self) {
  self->read_buffer_.resize(kReadChunk);
  for (;;) {
    auto [ec, size] =
        co_await self->socket_.async_read_some(asio::buffer(self->read_buffer_), kNoThrow);
    if (self->closed_) co_return;
    if (ec) {
      self->close(ec == asio::error::eof ? "the service closed the connection" : os_error_text(ec));
      co_return;
    }
    auto used = nghttp2_session_mem_recv(
        self->session_, reinterpret_cast<const std::uint8_t*>(self->read_buffer_.data()), size);
    if (used < 0) {
      self->close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(used))));
      co_return;
    }
    self->flush();
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      self->close("the service ended the connection");
      co_return;
    }
  }
}

void Http2Session::flush() {
  if (closed_ || writing_ || !nghttp2_session_want_write(session_)) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

runtime::Task<void> Http2Session::write_loop(std::shared_ptr<Http2Session> self) {
  auto& out = self->write_buffer_;
  for (;;) {
    out.clear();
    while (!self->closed_ && out.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      auto size = nghttp2_session_mem_send(self->session_, &data);
      if (size < 0) {
        self->writing_ = false;
        self->close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(size))));
        co_return;
      }
      if (size == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (out.empty() || self->closed_) {
      self->writing_ = false;
      co_return;
    }
    auto [ec, written] = co_await asio::async_write(self->socket_, asio::buffer(out), kNoThrow);
    if (self->closed_) {
      self->writing_ = false;
      co_return;
    }
    if (ec) {
      self->writing_ = false;
      self->close(os_error_text(ec));
      co_return;
    }
  }
}

}  // namespace rpc::client_detail
