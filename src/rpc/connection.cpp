#include "rpc/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "rpc/connection_table.hpp"

namespace rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

runtime::Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<Service> service,
                                     std::shared_ptr<detail::ConnectionSlot> slot) {
  if (!slot) slot = std::make_shared<detail::ConnectionSlot>();
  // Whatever the reason, a connection that has not chosen its protocol yet
  // has nothing to lose.
  slot->set_closer([&socket](detail::CloseReason) {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  struct Unbind {
    detail::ConnectionSlot& slot;
    ~Unbind() { slot.set_closer({}); }
  } unbind{*slot};
  slot->bind(co_await asio::this_coro::executor);
  // Read no further than the preface, and stop at the first byte that differs.
  std::string received;
  while (received.size() < kHttp2Preface.size()) {
    std::array<char, kHttp2Preface.size()> buf;
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buf.data(), kHttp2Preface.size() - received.size()),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    received.append(buf.data(), n);
    if (!kHttp2Preface.starts_with(received)) {
      co_await detail::serve_http1(std::move(socket), std::move(received), std::move(service),
                                   slot);
      co_return;
    }
  }
  co_await detail::serve_http2(std::move(socket), std::move(received), std::move(service), slot);
}

}  // namespace rpc
