/*
 * Tests the server's HTTP/1.1 side with hand-written request text, so that methods, content types,
 * chunking and malformed input are under the tests' control. Helpers build a request, Http1Client
 * writes it and Beast parses the reply; split_frames then takes a gRPC-Web body apart into
 * messages and trailers. Most cases share one keep-alive connection from the fixture, while the
 * stream tests read piecemeal because their reply does not end. The server's probe counters show
 * whether a handler ran or noticed that its client had gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "echo.pb.h"
#include "rpc/base64.hpp"
#include "rpc/grpc_replies.hpp"
#include "server_fixture.hpp"

namespace rpc_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A blocking HTTP/1.1 client on one keep-alive connection.
class Http1Client {
 public:
  // The connection is made at once and a failure throws, so a constructed client is connected.
  explicit Http1Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Response exchange(std::string_view request) {
    send(request);
    Response response;
    // A read may take in bytes beyond this response. They stay in buffer_ for the next read, which
    // is why the buffer lives as long as the connection.
    http::read(socket_, buffer_, response);
    return response;
  }

  tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string post(std::string_view path, std::string_view content_type, std::string_view body,
                 std::string_view accept = {}) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " +
                        std::string(content_type) + "\r\n";
  // An empty accept sends no field at all, which is a case of its own in the reply encoding test.
  if (!accept.empty()) request += "accept: " + std::string(accept) + "\r\n";
  request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// The same body sent in chunks of `piece` bytes.
std::string post_chunked(std::string_view path, std::string_view content_type, std::string_view body,
                         std::size_t piece, std::string_view accept) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " +
                        std::string(content_type) + "\r\naccept: " + std::string(accept) +
                        "\r\ntransfer-encoding: chunked\r\n\r\n";
  // Each chunk is its size in hex, CRLF, the data and CRLF. An 8-byte body with a piece of 3 gives
  // chunks of 3, 3 and 2 bytes. The piece must be above zero, or the loop would not advance.
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    request += size;
    request += part;
    request += "\r\n";
  }
  // A chunk of size zero marks the end of the body.
  return request + "0\r\n\r\n";
}

std::string echo_body(std::string_view text) {
  EchoRequest request;
  request.set_text(std::string(text));
  return rpc::frame_message(request.SerializeAsString());
}

// Beast gives an empty value for a field that is absent, so a missing field fails the comparison
// here instead of throwing.
void expect_cors(const Response& response) {
  EXPECT_EQ(response["access-control-allow-origin"], "*");
  EXPECT_EQ(response["vary"], "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(response["access-control-expose-headers"], "grpc-status, grpc-message, grpc-status-details-bin");
}

class Http1 : public ::testing::Test {
 protected:
  // Must come before client_, whose initializer asks the server for its port. Each test gets a new
  // fixture and so its own server.
  TestServer server_;
  Http1Client client_{server_.port()};
};

TEST_F(Http1, OptionsIsAnsweredWithTheCorsFieldsOnly) {
  auto response = client_.exchange("OPTIONS /any/path HTTP/1.1\r\nhost: localhost\r\norigin: http://a.example\r\n\r\n");
  EXPECT_EQ(response.result_int(), 200);
  // Copying the fields into a vector makes the comparison cover their order and spelling too, and
  // an extra field such as content-type would fail it.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : response) fields.emplace_back(field.name_string(), field.value());
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"access-control-allow-origin", "*"},
                        {"vary", "origin, access-control-request-method, access-control-request-headers"},
                        {"access-control-allow-methods", "*"},
                        {"access-control-allow-headers", "*"},
                        {"content-length", "0"}}));
  EXPECT_TRUE(response.body().empty());
}

// Both refusals travel over one connection, so the 405 must leave it usable for the second
// request. Plain application/grpc is refused here with 400 because this is HTTP/1.1, and the probe
// confirms that neither request reached the handler.
TEST_F(Http1, WrongMethodAndPlainGrpcAreRefusedWithCorsFields) {
  auto get = client_.exchange(
      "GET /rpc_test.Echo/Unary HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/grpc-web\r\n\r\n");
  EXPECT_EQ(get.result_int(), 405);
  EXPECT_TRUE(get.body().empty());
  expect_cors(get);

  auto grpc = client_.exchange(post("/rpc_test.Echo/Unary", "application/grpc", echo_body("x")));
  EXPECT_EQ(grpc.result_int(), 400);
  EXPECT_TRUE(grpc.body().empty());
  expect_cors(grpc);
  EXPECT_EQ(server_.probe().calls, 0);
}

struct Frames {
  std::vector<std::string> messages;
  std::string trailers;
};

// Each frame is a flag byte, a four-byte big-endian length and the payload. The bytes 80 00 00 00
// 0f announce a trailer frame of 15 bytes, the size of "grpc-status:0" with its CRLF. A tail
// shorter than five bytes is ignored, and a payload cut short is kept as far as it goes.
Frames split_frames(std::string body) {
  Frames frames;
  while (body.size() >= 5) {
    // The casts to unsigned char matter: a plain char of 0x80 or above may be negative and would
    // spread its sign bits over the length.
    std::size_t n = (std::size_t{static_cast<unsigned char>(body[1])} << 24) |
                    (std::size_t{static_cast<unsigned char>(body[2])} << 16) |
                    (std::size_t{static_cast<unsigned char>(body[3])} << 8) | static_cast<unsigned char>(body[4]);
    std::string payload = body.substr(5, n);
    if (static_cast<unsigned char>(body[0]) == 0x80) {
      frames.trailers += payload;
    } else {
      frames.messages.push_back(payload);
    }
    body.erase(0, 5 + n);
  }
  return frames;
}

// The reply's form follows the accept field, not the request's content type. The third case sends
// text without an accept field and gets binary back, and the last sends binary but asks for text.
// The +proto suffix is expected in the reply type even where the request left it out.
TEST_F(Http1, GrpcWebRepliesInTheEncodingTheAcceptFieldAsks) {
  struct Case {
    std::string content_type;
    std::string accept;
    std::string reply_type;
  } cases[] = {
      {"application/grpc-web-text", "application/grpc-web-text", "application/grpc-web-text+proto"},
      {"application/grpc-web-text+proto", "application/grpc-web-text+proto", "application/grpc-web-text+proto"},
      {"application/grpc-web-text", "", "application/grpc-web+proto"},
      {"application/grpc-web+proto", "", "application/grpc-web+proto"},
      {"application/grpc-web", "application/grpc-web-text", "application/grpc-web-text+proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " / " + c.accept);
    bool text_request = c.content_type.starts_with("application/grpc-web-text");
    std::string body = echo_body("hi there");
    // The base64 covers the whole framed message, prefix included, not just the payload.
    if (text_request) body = rpc::base64_encode(body);
    auto response = client_.exchange(post("/rpc_test.Echo/Unary", c.content_type, body, c.accept));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response["content-type"], c.reply_type);
    expect_cors(response);
    std::string reply_body = response.body();
    if (c.reply_type == "application/grpc-web-text+proto") {
      rpc::Base64Decoder decoder;
      std::string decoded;
      ASSERT_TRUE(decoder.feed(reply_body, decoded) && decoder.finish(decoded));
      reply_body = decoded;
    }
    auto frames = split_frames(reply_body);
    ASSERT_EQ(frames.messages.size(), 1u);
    EchoReply reply;
    ASSERT_TRUE(reply.ParseFromString(frames.messages[0]));
    EXPECT_EQ(reply.text(), "hi there");
    // The match is exact: no space after the colon, and a CRLF at the end.
    EXPECT_EQ(frames.trailers, "grpc-status:0\r\n");
  }
}

TEST_F(Http1, TextBodyInTinyChunksAndBrokenBase64) {
  // Base64 works in groups of four characters, so pieces of three split groups across chunks. The
  // server has to carry an unfinished group over to the next chunk to decode this.
  std::string text = rpc::base64_encode(echo_body("pieces"));
  auto response = client_.exchange(
      post_chunked("/rpc_test.Echo/Unary", "application/grpc-web-text", text, 3, "application/grpc-web-text"));
  rpc::Base64Decoder decoder;
  std::string decoded;
  ASSERT_TRUE(decoder.feed(response.body(), decoded) && decoder.finish(decoded));
  auto frames = split_frames(decoded);
  ASSERT_EQ(frames.messages.size(), 1u);

  // The exclamation mark is outside the base64 alphabet. The failure is still an HTTP 200, with
  // the error in a grpc-status field of the response head.
  auto broken = client_.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web-text", "AAAA!AAA"));
  EXPECT_EQ(broken.result_int(), 200);
  EXPECT_EQ(broken["grpc-status"], "13");
  expect_cors(broken);
}

TEST_F(Http1, OpenServerStreamNoticesTheClientClosing) {
  EchoRequest request;
  request.set_count(-1);
  client_.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto",
                    rpc::frame_message(request.SerializeAsString())));
  http::response_parser<http::string_body> parser;
  // The head is read by itself because exchange would block until the end of a body that stays
  // open.
  http::read_header(client_.socket(), client_.buffer(), parser);
  EXPECT_EQ(parser.get()["transfer-encoding"], "chunked");
  // The first item arrives while the stream stays open.
  while (parser.get().body().empty()) http::read_some(client_.socket(), client_.buffer(), parser);
  EXPECT_FALSE(parser.is_done());
  client_.socket().close();
  // Either counter will do, since the handler may be cancelled or may see for itself that the
  // client left, but the two together must come to exactly one. The server learns of the close
  // with some delay, so the check is retried.
  EXPECT_TRUE(eventually([&] { return server_.probe().cancelled + server_.probe().saw_client_gone == 1; }));
}

// Here 200 KiB of a following request lie ahead of the close in the byte stream. The server must
// notice the closing even though those bytes come before it and the first reply is still running.
TEST_F(Http1, OpenServerStreamNoticesTheClientClosingBehindPipelinedBytes) {
  EchoRequest request;
  request.set_count(-1);
  // The next request's head and a large body, sent before the first reply.
  const std::string next =
      post("/rpc_test.Echo/Unary", "application/grpc-web+proto", std::string(200 * 1024, 'x'));
  client_.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto",
                    rpc::frame_message(request.SerializeAsString())) +
               next);
  http::response_parser<http::string_body> parser;
  http::read_header(client_.socket(), client_.buffer(), parser);
  while (parser.get().body().empty()) http::read_some(client_.socket(), client_.buffer(), parser);
  client_.socket().close();
  EXPECT_TRUE(
      eventually([&] { return server_.probe().cancelled + server_.probe().saw_client_gone == 1; }));
}

// Whether a new connection gets a 200 reply to `request`.
bool served(std::uint16_t port, std::string_view request) {
  Http1Client client(port);
  boost::system::error_code ec;
  asio::write(client.socket(), asio::buffer(request), ec);
  Response response;
  // A turned-away connection can fail on the write or on the read, depending on when the close
  // arrives. Error codes make both a plain false, while a refused connect would still throw from
  // the constructor.
  if (!ec) http::read(client.socket(), client.buffer(), response, ec);
  return !ec && response.result_int() == 200;
}

TEST(Http1Bound, ANewConnectionBeyondTheBoundIsClosedAndOneIsServedOnceRoomIsMade) {
  TestServer server(3);
  const auto unary = post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body("hi"));
  std::vector<std::unique_ptr<Http1Client>> held;
  // A full exchange on each connection proves that the server has taken it on. A bare connect
  // could still be waiting in the kernel's backlog and not count towards the bound.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Http1Client>(server.port()));
    EXPECT_EQ(held.back()->exchange(unary).result_int(), 200);
  }
  EXPECT_FALSE(served(server.port(), unary));
  // Once a held connection has gone, a new client is served again, and the
  // connections that stayed are served as before.
  held.front()->socket().close();
  // Retried because the server needs a moment to see that the held connection has gone. Each
  // attempt opens a new connection and drops it on return.
  EXPECT_TRUE(eventually([&] { return served(server.port(), unary); }));
  // Starts at 1 because the first held connection was closed above.
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->exchange(unary).result_int(), 200);
  }
}

TEST_F(Http1, MalformedRequestGets400AndTheServerGoesOn) {
  auto bad = client_.exchange("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.result_int(), 400);
  // A second connection is used because the test makes no demand on the first one after the 400.
  Http1Client fresh(server_.port());
  auto ok = fresh.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body("again")));
  EXPECT_EQ(ok.result_int(), 200);
}

}  // namespace
}  // namespace rpc_test
