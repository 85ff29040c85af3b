/*
 * Moves bytes between the socket and nghttp2. open connects and starts a read loop, which feeds
 * input to nghttp2, whose callbacks update the calls, and then flushes whatever they queued. At
 * most one write is in flight: flush fills a buffer and starts it, and written calls flush again
 * for what gathered meanwhile. A read, write or protocol error ends in close, which ends the
 * remaining calls.
 */
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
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
// Errors arrive as the first value of the awaited result instead of as exceptions.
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

  // The constructor is private, so make_shared cannot be used. A shared owner must exist before
  // flush calls shared_from_this.
  std::shared_ptr<Http2Session> session(
      new Http2Session(strand, std::move(socket), std::move(endpoint)));
  asio::co_spawn(strand, read_loop(session), asio::detached);
  // Posted so that it runs on the strand; it sends the connection preface and the settings queued
  // by the constructor.
  asio::post(strand, [session] { session->flush(); });
  co_return session;
}

runtime::Task<void> Http2Session::read_loop(std::shared_ptr<Http2Session> self) {
  self->read_buffer_.resize(kReadChunk);
  for (;;) {
    auto [ec, size] =
        co_await self->socket_.async_read_some(asio::buffer(self->read_buffer_), kNoThrow);
    // The session may have been closed while the read was pending, so this is checked before its
    // state is used.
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
    // nghttp2 wants neither direction once the connection is finished, for instance after GOAWAY
    // when the last stream is done.
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      self->close("the service ended the connection");
      co_return;
    }
  }
}

// Sends what the session has queued, as one write; what is queued while it
// is in flight goes out together after it.
void Http2Session::flush() {
  // The buffer must not change while a write is using it, so a call made during one leaves its
  // frames queued.
  if (closed_ || writing_) return;
  write_buffer_.clear();
  // The size is tested before each append, so the last block may take the buffer past the limit.
  while (write_buffer_.size() < kWriteChunk) {
    const std::uint8_t* data = nullptr;
    auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      close(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(size))));
      return;
    }
    if (size == 0) break;
    // Copied because nghttp2's pointer is valid only until its next send call.
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  if (write_buffer_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(write_buffer_),
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const boost::system::error_code& ec,
                                                     std::size_t) { self->written(ec); }));
}

void Http2Session::written(const boost::system::error_code& ec) {
  // Cleared first, or the flush below would return without sending.
  writing_ = false;
  if (closed_) return;
  if (ec) {
    close(os_error_text(ec));
    return;
  }
  flush();
}

}  // namespace rpc::client_detail
