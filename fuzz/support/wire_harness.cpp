/*
 * Runs one fuzz input through a real connection, with the code under test on one end and a
 * scripted peer on the other. For the server the input is what a client writes into a socket pair;
 * for the client channel it is what a server answers over loopback TCP. Both entry points block on
 * one shared runtime until their exchange is over. In each, the peer sends its bytes, shuts down
 * its sending side and then drains the replies, so the code under test meets an end of input.
 */
#include "support/wire_harness.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "rpc/client/channel.hpp"
#include "rpc/connection.hpp"
#include "rpc/grpc_messages.hpp"
#include "rpc/grpc_replies.hpp"
#include "rpc/router.hpp"
#include "rpc/server.hpp"
#include "runtime/task.hpp"

namespace fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Socket errors come back as values instead of exceptions, because a peer that closes early is an
// ordinary outcome here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Holds no state between calls, so one instance can serve every connection.
class EchoService final : public rpc::Service {
 public:
  runtime::Task<void> call(rpc::ServerCall& call) override {
    std::vector<std::string> messages;
    // Copies each message out of the view it is given and accepts it; returning a status would
    // refuse it.
    rpc::MessageCheck keep = [&](std::string_view message) -> std::optional<rpc::Status> {
      messages.emplace_back(message);
      return std::nullopt;
    };
    auto read = co_await rpc::read_request_messages(call, keep);
    if (!read) {
      co_await rpc::send_status(call, read.error());
    } else if (call.head().path() == "/fuzz.Echo/Unary") {
      co_await rpc::send_reply(call, messages.front());
    } else if (call.head().path() == "/fuzz.Echo/Stream") {
      co_await rpc::start_stream(call);
      for (const auto& message : messages) co_await rpc::send_stream_message(call, message);
      co_await rpc::finish_stream(call, rpc::Status());
    } else {
      co_await rpc::send_unimplemented_method(call);
    }
  }
};

// A failed write is ignored, as the other side may already have hung up on bad bytes. Only the
// sending half is closed, so replies can still be read.
runtime::Task<void> write_then_close(tcp::socket& socket, std::string_view bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Discards what arrives until end of stream or an error. Without a reader, a peer with much to
// send could stall on a full socket buffer.
runtime::Task<void> read_to_end(tcp::socket& socket) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
  }
}

runtime::Task<void> connection_exchange(std::string_view bytes) {
  auto executor = co_await asio::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return;
  // The server takes the socket as a TCP one; a stream socket pair reads and
  // writes the same and needs no port.
  tcp::socket server(executor);
  tcp::socket client(executor);
  // From here the sockets own the descriptors and close them when destroyed.
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);
  auto served = runtime::spawn(rpc::serve_connection(std::move(server), echo_server()));
  // Writing and draining run side by side: with a large input, each end could otherwise wait for
  // the other to read. The join then keeps the connection's task from outliving the bytes of this
  // input.
  co_await (write_then_close(client, bytes) && read_to_end(client));
  co_await served.join();
}

// Reads the client's preface and frames until its first HEADERS frame, so
// that the answer comes after the stream it may refer to was opened.
runtime::Task<bool> read_client_request(tcp::socket& socket) {
  std::array<char, 24> preface;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(preface), kTuple);
  if (ec) co_return false;
  for (;;) {
    std::array<unsigned char, 9> head;
    auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
    if (hec) co_return false;
    // The length is 24 bits, high byte first: 00 01 02 gives 256 + 2 = 258 bytes of payload after
    // the 9-byte head.
    std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    std::string payload(length, '\0');
    auto [pec, pn] = co_await asio::async_read(socket, asio::buffer(payload), kTuple);
    if (pec) co_return false;
    // Type 1 is HEADERS. The test follows the payload read, so the frame is consumed whole;
    // earlier frames such as SETTINGS are skipped.
    if (head[3] == 0x1) co_return true;
  }
}

runtime::Task<void> answer_as_server(tcp::acceptor& acceptor, std::string_view bytes) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  // Closing the sending side ends the client's session, whatever it read.
  if (!co_await read_client_request(socket)) bytes = {};
  co_await write_then_close(socket, bytes);
  co_await read_to_end(socket);
}

// The outcome is dropped, since a malformed answer may rightly end in an error. A stream is read
// until it ends or yields its first error.
runtime::Task<void> client_call(std::string endpoint, bool streaming) {
  auto channel = co_await rpc::Channel::connect(std::move(endpoint));
  if (!channel) co_return;
  if (streaming) {
    auto stream = co_await (*channel)->server_stream("/fuzz.Echo/Stream", "request");
    if (!stream) co_return;
    while (auto item = co_await stream->next()) {
      if (!*item) break;
    }
  } else {
    (void)co_await (*channel)->unary("/fuzz.Echo/Unary", "request");
  }
}

runtime::Task<void> client_exchange(std::string_view bytes, bool streaming) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, and one listener serves all inputs. It stays bound to
  // the first call's executor, which works because the runtime is never destroyed.
  static tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string endpoint = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // The channel is gone once client_call ends, which closes the connection
  // and lets the server side see its end.
  co_await (answer_as_server(acceptor, bytes) && client_call(std::move(endpoint), streaming));
}

}  // namespace

runtime::Runtime& fuzz_runtime() {
  // Never destroyed: tasks a finished input left behind may still hold it.
  static auto* live = new runtime::Runtime(1);
  return *live;
}

// Built once, on first use, with the layers wrapped around the router, so inputs pass through them
// before they reach the echo service.
std::shared_ptr<rpc::Service> echo_server() {
  static const std::shared_ptr<rpc::Service> layers = [] {
    auto router = std::make_shared<rpc::Router>();
    router->add_route("/fuzz.Echo/", std::make_shared<EchoService>());
    return rpc::make_server_layers(router);
  }();
  return layers;
}

// Returns only when the exchange is over, so the caller's bytes need to live no longer than this
// call.
void serve_connection_bytes(std::string_view bytes) {
  fuzz_runtime().block_on(connection_exchange(bytes));
}

void answer_client_call(std::string_view bytes, bool streaming) {
  fuzz_runtime().block_on(client_exchange(bytes, streaming));
}

}  // namespace fuzz
