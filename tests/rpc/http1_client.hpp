/*
 * Sends requests as ready-made text and lets Beast parse the responses, all blocking on the
 * calling thread. `post` builds the request text; `exchange` writes it and reads one whole
 * response, while a test that needs only part of a response uses `send` and reads through `socket`
 * and `buffer`.
 */
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc_test {

using Http1Response = boost::beast::http::response<boost::beast::http::string_body>;

// A blocking HTTP/1.1 client on one keep-alive connection.
class Http1Client {
 public:
  explicit Http1Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // A server that never answers fails the read instead of holding the test.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  Http1Response exchange(std::string_view request) {
    send(request);
    Http1Response response;
    // Throws if the connection ends before a whole response has arrived.
    boost::beast::http::read(socket_, buffer_, response);
    return response;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // Keeps bytes read past the end of one response for the next read, so each read on this
  // connection must use it.
  boost::beast::flat_buffer buffer_;
};

// A gRPC-Web POST with a length-delimited body.
inline std::string post(std::string_view path, std::string_view content_type, std::string_view body,
                        std::string_view accept = {}) {
  std::string request =
      "POST " + std::string(path) +
      " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " + std::string(content_type) + "\r\n";
  if (!accept.empty()) request += "accept: " + std::string(accept) + "\r\n";
  request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Appended by length, so zero bytes in a framed message are kept.
  request += body;
  return request;
}

}  // namespace rpc_test
