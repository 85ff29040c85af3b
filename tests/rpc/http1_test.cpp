/*
 * Drives a TestServer with HTTP/1.x requests written out as text and checks the replies byte by
 * byte or field by field. A request goes out through Http1Client, comes back as a parsed response
 * or as raw bytes up to the close of the connection, and gRPC-Web bodies are then base64-decoded
 * where needed and cut into messages and trailers. The server's probe is the second witness: its
 * counters tell whether a handler ran, still runs, was cancelled or saw its client go. Those
 * counters add up over the life of one server, so tests that loop over cases compare against an
 * earlier reading or check the total at the end.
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
#include "http1_client.hpp"
#include "rpc/base64.hpp"
#include "rpc/grpc_replies.hpp"
#include "server_fixture.hpp"

namespace rpc_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = Http1Response;

// The same body sent in chunks of `piece` bytes.
std::string post_chunked(std::string_view path, std::string_view content_type,
                         std::string_view body, std::size_t piece, std::string_view accept) {
  // `body` is cut by position with no regard to its content, so a base64 group or a message prefix
  // may straddle two chunks. `piece` must be above zero, since the loop advances by it. Ten bytes
  // in pieces of 3 go out as chunks of 3, 3, 3 and 1.
  std::string request =
      "POST " + std::string(path) +
      " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " + std::string(content_type) +
      "\r\naccept: " + std::string(accept) + "\r\ntransfer-encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    char size[16];
    // Chunk sizes are hexadecimal in HTTP/1.1: a part of 16 bytes is announced as "10".
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    request += size;
    request += part;
    request += "\r\n";
  }
  // The zero-size chunk ends the body; an empty `body` skips the loop and consists of this chunk
  // alone.
  return request + "0\r\n\r\n";
}

// Looking up an absent field yields an empty string, so a missing field shows as a plain mismatch
// here.
void expect_cors(const Response& response) {
  EXPECT_EQ(response["access-control-allow-origin"], "*");
  EXPECT_EQ(response["vary"],
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(response["access-control-expose-headers"],
            "grpc-status, grpc-message, grpc-status-details-bin");
}

// Members are built in the order of their declaration, so the server has its port before the
// client asks for it, and the client is destroyed before the server. Each test gets a fresh pair,
// with the probe's counters at their start.
class Http1 : public ::testing::Test {
 protected:
  TestServer server_;
  Http1Client client_{server_.port()};
};

TEST_F(Http1, OptionsIsAnsweredWithTheCorsFieldsOnly) {
  auto response = client_.exchange(
      "OPTIONS /any/path HTTP/1.1\r\nhost: localhost\r\norigin: http://a.example\r\n\r\n");
  EXPECT_EQ(response.result_int(), 200);
  // Copying the fields into a list makes the comparison cover their order and any extra field,
  // which lookups by name would miss.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : response) fields.emplace_back(field.name_string(), field.value());
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"access-control-allow-origin", "*"},
                {"vary", "origin, access-control-request-method, access-control-request-headers"},
                {"access-control-allow-methods", "*"},
                {"access-control-allow-headers", "*"},
                {"content-length", "0"}}));
  EXPECT_TRUE(response.body().empty());
}

TEST_F(Http1, WrongMethodAndPlainGrpcAreRefusedWithCorsFields) {
  auto get = client_.exchange(
      "GET /rpc_test.Echo/Unary HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
      "application/grpc-web\r\n\r\n");
  EXPECT_EQ(get.result_int(), 405);
  EXPECT_TRUE(get.body().empty());
  expect_cors(get);

  // Plain gRPC needs HTTP/2 trailers, so over HTTP/1.1 its content type is refused with an HTTP
  // status and not with a grpc-status.
  auto grpc = client_.exchange(post("/rpc_test.Echo/Unary", "application/grpc", echo_body("x")));
  EXPECT_EQ(grpc.result_int(), 400);
  EXPECT_TRUE(grpc.body().empty());
  expect_cors(grpc);
  // Covers both requests above: neither refusal came after a handler had run.
  EXPECT_EQ(server_.probe().calls, 0);
}

// A gRPC-Web body taken apart: message payloads in order of arrival, and the text of the trailer
// frames joined together, both without their five-byte prefixes.
struct Frames {
  std::vector<std::string> messages;
  std::string trailers;
};

// Walks the body frame by frame: one flag byte, four length bytes with the highest first, then the
// payload. Length bytes 00 00 01 02 give 1 * 256 + 2 = 258. Fewer than five bytes at the end are
// dropped, and a length beyond the end yields the shorter payload that is there, so callers check
// the messages themselves.
Frames split_frames(std::string body) {
  Frames frames;
  while (body.size() >= 5) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise widen to a negative value and set all the higher bits of the length.
    std::size_t n = (std::size_t{static_cast<unsigned char>(body[1])} << 24) |
                    (std::size_t{static_cast<unsigned char>(body[2])} << 16) |
                    (std::size_t{static_cast<unsigned char>(body[3])} << 8) |
                    static_cast<unsigned char>(body[4]);
    std::string payload = body.substr(5, n);
    // The top bit of the flag byte marks a trailer frame. The comparison is exact, so a frame with
    // any other flag value is filed as a message.
    if (static_cast<unsigned char>(body[0]) == 0x80) {
      frames.trailers += payload;
    } else {
      frames.messages.push_back(payload);
    }
    body.erase(0, 5 + n);
  }
  return frames;
}

TEST_F(Http1, GrpcWebRepliesInTheEncodingTheAcceptFieldAsks) {
  // The content type says how the request is encoded and the accept field how the reply should be.
  // The two are independent: the third row sends text and, asking for nothing, gets binary; the
  // fifth sends binary and gets text.
  struct Case {
    std::string content_type;
    std::string accept;
    std::string reply_type;
  } cases[] = {
      {"application/grpc-web-text", "application/grpc-web-text", "application/grpc-web-text+proto"},
      {"application/grpc-web-text+proto", "application/grpc-web-text+proto",
       "application/grpc-web-text+proto"},
      {"application/grpc-web-text", "", "application/grpc-web+proto"},
      {"application/grpc-web+proto", "", "application/grpc-web+proto"},
      {"application/grpc-web", "application/grpc-web-text", "application/grpc-web-text+proto"},
      // Media types: type and subtype in any case, parameters allowed.
      {"Application/GRPC-Web-Text; charset=utf-8", "APPLICATION/grpc-web-text;q=1",
       "application/grpc-web-text+proto"},
      {"application/grpc-web+PROTO ; x=1", "", "application/grpc-web+proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " / " + c.accept);
    // The media type is taken out first because a plain starts_with on the raw field would miss
    // the row in mixed case, and its body would then go out unencoded.
    bool text_request = rpc::media_type(c.content_type).starts_with("application/grpc-web-text");
    std::string body = echo_body("hi there");
    if (text_request) body = rpc::base64_encode(body);
    auto response = client_.exchange(post("/rpc_test.Echo/Unary", c.content_type, body, c.accept));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response["content-type"], c.reply_type);
    expect_cors(response);
    std::string reply_body = response.body();
    if (c.reply_type == "application/grpc-web-text+proto") {
      rpc::Base64Decoder decoder;
      std::string decoded;
      // finish() has to follow feed() to settle what the last group left over; the && skips it
      // when feed() has already failed.
      ASSERT_TRUE(decoder.feed(reply_body, decoded) && decoder.finish(decoded));
      reply_body = decoded;
    }
    auto frames = split_frames(reply_body);
    // Must be an ASSERT: the next lines index the first message.
    ASSERT_EQ(frames.messages.size(), 1u);
    EchoReply reply;
    ASSERT_TRUE(reply.ParseFromString(frames.messages[0]));
    EXPECT_EQ(reply.text(), "hi there");
    EXPECT_EQ(frames.trailers, "grpc-status:0\r\n");
  }
}

// Chunks of 3 characters never line up with base64 groups of 4: the first group arrives as 3 + 1
// characters, so the server has to carry partial groups from chunk to chunk.
TEST_F(Http1, TextBodyInTinyChunksAndBrokenBase64) {
  std::string text = rpc::base64_encode(echo_body("pieces"));
  auto response = client_.exchange(post_chunked("/rpc_test.Echo/Unary", "application/grpc-web-text",
                                                text, 3, "application/grpc-web-text"));
  rpc::Base64Decoder decoder;
  std::string decoded;
  ASSERT_TRUE(decoder.feed(response.body(), decoded) && decoder.finish(decoded));
  auto frames = split_frames(decoded);
  ASSERT_EQ(frames.messages.size(), 1u);

  // The first group decodes, then '!' lies outside the base64 alphabet, so the failure comes in
  // the middle of the body.
  auto broken =
      client_.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web-text", "AAAA!AAA"));
  EXPECT_EQ(broken.result_int(), 200);
  // The status, 13 for an internal error, stands in the HTTP head and not in a trailer frame,
  // while the HTTP status stays 200.
  EXPECT_EQ(broken["grpc-status"], "13");
  expect_cors(broken);
}

// The handler waits for the client's going, or is told of it by a watch, and
// ends by itself: it is not cancelled.
TEST_F(Http1, OpenServerStreamNoticesTheClientClosing) {
  for (int count : {-1, -2}) {
    SCOPED_TRACE(count);
    // Each round closes its connection, so each needs a client of its own; the server is shared.
    Http1Client client(server_.port());
    EchoRequest request;
    request.set_count(count);
    client.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto",
                     rpc::frame_message(request.SerializeAsString())));
    // One parser and the client's own buffer serve both the header and the body reads, since
    // reading the header may already pull in bytes of the body.
    http::response_parser<http::string_body> parser;
    http::read_header(client.socket(), client.buffer(), parser);
    EXPECT_EQ(parser.get()["transfer-encoding"], "chunked");
    // The first item arrives while the stream stays open.
    while (parser.get().body().empty()) http::read_some(client.socket(), client.buffer(), parser);
    // The last chunk has not come, so the close below hits a reply that is still being written.
    EXPECT_FALSE(parser.is_done());
    // Read before the close, because the handler may notice at once; a later reading could already
    // include this round and the wait would never be met.
    const int saw_before = server_.probe().saw_client_gone;
    client.socket().close();
    EXPECT_TRUE(eventually([&] { return server_.probe().saw_client_gone == saw_before + 1; }));
  }
  // The wait for running == 0 comes first, so that no handler is left that could still be
  // cancelled after the count is compared.
  EXPECT_TRUE(eventually([&] { return server_.probe().running == 0; }));
  EXPECT_EQ(server_.probe().cancelled, 0);
}

// Closing with another request queued up: the server may have unread bytes in front of the end of
// the connection, and must still notice that the client is gone.
TEST_F(Http1, OpenServerStreamNoticesTheClientClosingBehindPipelinedBytes) {
  EchoRequest request;
  request.set_count(-1);
  // The next request's head and a large body, sent before the first reply.
  const std::string next =
      post("/rpc_test.Echo/Unary", "application/grpc-web+proto", std::string(200 * 1024, 'x'));
  // Both requests go out in one send, so the 204800-byte body is under way behind the first
  // request before any reply is read.
  client_.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto",
                    rpc::frame_message(request.SerializeAsString())) +
               next);
  http::response_parser<http::string_body> parser;
  http::read_header(client_.socket(), client_.buffer(), parser);
  while (parser.get().body().empty()) http::read_some(client_.socket(), client_.buffer(), parser);
  client_.socket().close();
  // Either way of ending counts here, but the sum must be exactly one: the streaming handler
  // ended, and once.
  EXPECT_TRUE(
      eventually([&] { return server_.probe().cancelled + server_.probe().saw_client_gone == 1; }));
}

TEST_F(Http1, MalformedRequestGets400AndTheServerGoesOn) {
  auto bad = client_.exchange("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.result_int(), 400);
  // A new connection, since what is checked is that the server goes on, not that the refused
  // connection does.
  Http1Client fresh(server_.port());
  auto ok =
      fresh.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body("again")));
  EXPECT_EQ(ok.result_int(), 200);
}

// Everything the server sends until it closes the connection.
std::string read_to_close(Http1Client& client) {
  // Starts with what earlier reads left in the client's buffer; those bytes have already come off
  // the socket. They are consumed so that they are not taken twice.
  std::string all(static_cast<const char*>(client.buffer().data().data()), client.buffer().size());
  client.buffer().consume(client.buffer().size());
  boost::system::error_code ec;
  char chunk[4096];
  // Any error ends the loop, a reset as well as an orderly end, and what came before it is kept.
  // The reads block with no time limit of their own, so the server has to close for this to
  // return.
  while (!ec) {
    auto n = client.socket().read_some(asio::buffer(chunk), ec);
    all.append(chunk, n);
  }
  return all;
}

// A request whose framing two readers could take differently, with a whole
// second request where its body would be: refused, and the connection ends,
// so the second request never runs.
TEST(Http1Framing, TransferCodingsOtherThanChunkedAloneAreRefusedAndTheBodyNeverRuns) {
  TestServer server;
  const std::string smuggled =
      post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body("in"));
  const char* codings[] = {"transfer-encoding: xchunked",
                           "transfer-encoding: gzip",
                           "transfer-encoding: chunked, chunked",
                           "transfer-encoding: chunked, gzip",
                           "transfer-encoding: gzip, chunked",
                           "transfer-encoding: identity",
                           "transfer-encoding: chunked;q=1",
                           "transfer-encoding: gzip\r\ntransfer-encoding: chunked",
                           "transfer-encoding: chunked\r\ncontent-length: 5"};
  // Each coding is pasted in as raw header text, which is how two of the entries come to carry two
  // fields. A new client is needed each round because the server ends the connection.
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    Http1Client client(server.port());
    client.send(std::string("POST /rpc_test.Echo/Unary HTTP/1.1\r\nhost: x\r\n") +
                "content-type: application/grpc-web\r\n" + coding + "\r\n\r\n" + smuggled);
    std::string reply = read_to_close(client);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    // The search starts at 1 to step over the reply's own status line; a hit further on would be
    // the answer to the second request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  }
  EXPECT_EQ(server.probe().calls, 0);
  // Chunked alone, in any case and with space around it, is the one coding.
  Http1Client chunked(server.port());
  std::string body = echo_body("chunks");
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  // The body is one chunk under its hexadecimal size, and the field value has two spaces before
  // it, one after it and a capital letter.
  auto response = chunked.exchange(
      "POST /rpc_test.Echo/Unary HTTP/1.1\r\nhost: x\r\ncontent-type: application/grpc-web\r\n"
      "transfer-encoding:  Chunked \r\n\r\n" +
      std::string(size) + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(response.result_int(), 200);
  // Empty because the field is absent: a call that succeeds carries its status in the trailer
  // frame of the body.
  EXPECT_EQ(response["grpc-status"], "");
  EXPECT_EQ(server.probe().calls, 1);
}

TEST(Http1Framing, HeadsAreCheckedAsHttp11SaysAndAbsoluteTargetsServed) {
  TestServer server;
  const std::string body = echo_body("hi");
  // Shared by the cases with a body, so that each of those differs from a good request only in the
  // point its name states.
  const std::string fields =
      "content-type: application/grpc-web\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.1 without host", "POST /rpc_test.Echo/Unary HTTP/1.1\r\n" + fields + "\r\n" + body,
       400},
      {"two hosts",
       "POST /rpc_test.Echo/Unary HTTP/1.1\r\nhost: a\r\nhost: b\r\n" + fields + "\r\n" + body,
       400},
      {"fields that end in a line feed alone", "POST /rpc_test.Echo/Unary HTTP/1.1\r\nhost: x\n\n",
       400},
      {"a blank line of a line feed alone", "POST /rpc_test.Echo/Unary HTTP/1.1\r\nhost: x\r\n\n",
       400},
      {"absolute form",
       "POST http://localhost:6015/rpc_test.Echo/Unary HTTP/1.1\r\nhost: x\r\n" + fields + "\r\n" +
           body,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    EXPECT_EQ(client.exchange(c.request).result_int(), c.status);
  }
  // Just the absolute-form case reaches the handler; the four refused heads add nothing.
  EXPECT_EQ(server.probe().calls, 1);
}

TEST(Http1Framing, Http10ClientGetsABodyThatEndsWithTheConnection) {
  TestServer server;
  EchoRequest request;
  request.set_count(2);
  const std::string body = rpc::frame_message(request.SerializeAsString());
  Http1Client client(server.port());
  // No host is needed in HTTP/1.0, and it knows no interim replies.
  client.send(
      "POST /rpc_test.Echo/Stream HTTP/1.0\r\ncontent-type: application/grpc-web\r\n"
      "expect: 100-continue\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // With neither a length nor chunks, the close of the connection is the one sign that the body is
  // complete, so the reply is read up to it.
  std::string reply = read_to_close(client);
  // Also rules out an interim reply: a "100 Continue" would stand at the front and fail this
  // check.
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = reply.substr(0, head_end);
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  EXPECT_NE(head.find("connection: close"), std::string::npos) << head;
  // The 4 steps over the blank line that ends the head. Were the body chunked, the chunk sizes
  // would land in the frame prefixes and the split would go wrong.
  auto frames = split_frames(reply.substr(head_end + 4));
  EXPECT_EQ(frames.messages.size(), 2u);
  EXPECT_EQ(frames.trailers, "grpc-status:0\r\n");
}

}  // namespace
}  // namespace rpc_test
