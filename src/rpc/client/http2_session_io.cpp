#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>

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
    asio::any_io_executor executor, Endpoint endpoint) {
  tcp::resolver resolver(executor);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kNoThrow);
  if (resolve_error)
    co_return std::unexpected(TransportError(
        fmt::format("cannot resolve {}: {}", endpoint.host, os_error_text(resolve_error))));

  tcp::socket socket(executor);
  auto [connect_error, peer] = co_await asio::async_connect(socket, addresses, kNoThrow);
  if (connect_error)
    co_return std::unexpected(TransportError(fmt::format(
        "cannot connect to {}: {}", endpoint.authority(), os_error_text(connect_error))));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Writes go out at once when the socket takes them; only the rest waits.
  socket.non_blocking(true, ignored);

  std::shared_ptr<Http2Session> session(
      new Http2Session(std::move(executor), std::move(socket), endpoint));
  {
    std::lock_guard lock(session->lock_);
    session->read_buffer_.resize(kReadChunk);
    session->read_locked();
    session->flush_locked();
  }
  co_return session;
}

void Http2Session::read_locked() {
  socket_.async_read_some(
      asio::buffer(read_buffer_),
      asio::bind_executor(
          executor_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                 std::size_t size) { self->on_read(ec, size); }));
}

// Runs where the read completed. The callers whose replies it completes
// resume here too, one after the other, once the lock is let go: a reply
// costs no hand-over to another thread.
void Http2Session::on_read(const boost::system::error_code& ec, std::size_t size) {
  Resumptions resumptions;
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    if (ec) {
      close_locked(ec == asio::error::eof ? "the service closed the connection"
                                          : os_error_text(ec));
      return;
    }
    resume_here_ = &resumptions;
    auto used = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.data()), size);
    if (used < 0) {
      close_locked(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(used))));
    } else {
      flush_locked();
      if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        close_locked("the service ended the connection");
    }
    resume_here_ = nullptr;
    if (!closed_) read_locked();
  }
  for (auto& resumption : resumptions) std::move(resumption).run();
}

// Sends what the session has queued: at once as far as the socket takes it,
// the rest as one asynchronous write, after which what was queued meanwhile
// goes out the same way.
void Http2Session::flush_locked() {
  if (closed_ || writing_) return;
  for (;;) {
    if (written_ == write_buffer_.size()) {
      write_buffer_.clear();
      written_ = 0;
      while (write_buffer_.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
          close_locked(fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(size))));
          return;
        }
        if (size == 0) break;
        write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (write_buffer_.empty()) return;
    }
    boost::system::error_code ec;
    written_ += socket_.write_some(
        asio::buffer(write_buffer_.data() + written_, write_buffer_.size() - written_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      close_locked(os_error_text(ec));
      return;
    }
  }
  writing_ = true;
  socket_.async_write_some(
      asio::buffer(write_buffer_.data() + written_, write_buffer_.size() - written_),
      asio::bind_executor(executor_, [self = shared_from_this()](
                                         const boost::system::error_code& ec, std::size_t size) {
        self->on_written(ec, size);
      }));
}

void Http2Session::on_written(const boost::system::error_code& ec, std::size_t size) {
  std::lock_guard lock(lock_);
  writing_ = false;
  if (closed_) return;
  if (ec) {
    close_locked(os_error_text(ec));
    return;
  }
  written_ += size;
  flush_locked();
}

}  // namespace rpc::client_detail
