/*
 * Exercises a TestServer over HTTP/2 through H2Client, at the level of header lists, message
 * prefixes and stream resets. A test opens a stream, pumps the client until the stream closes or
 * its first bytes arrive, then reads the recorded exchange, where headers, body and trailers are
 * kept apart. That split matters throughout: a refused call carries grpc-status in its headers, a
 * gRPC call that ran carries it in its trailers. The probe's counters show what became of the
 * handlers, and as those end on the server's own time, most such checks poll with eventually.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "echo.pb.h"
#include "h2_client.hpp"
#include "rpc/grpc_replies.hpp"
#include "rpc/percent_encoding.hpp"
#include "server_fixture.hpp"

namespace rpc_test {
namespace {

// The five bytes in front of a message: a flag, then the length with its highest byte first, each
// cast keeping the low eight bits. A length of 4194305 (0x400001) becomes 00 40 00 01. The length
// is free to disagree with what follows, which the tests of broken bodies rely on.
std::string prefix(unsigned flag, std::uint32_t length) {
  return {static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// A default EchoRequest serializes to no bytes at all, so its request body is a bare prefix with
// length 0, which still counts as a message.
std::string request_body(const EchoRequest& request) {
  return rpc::frame_message(request.SerializeAsString());
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The refusal of an encoding, as its header carries it.
std::string unsupported(const std::string& echoed) {
  // Goes through the server's own percent encoder, which keeps the long cases readable; the gzip
  // case spells the same sentence out by hand.
  return rpc::percent_encode_grpc_message("Content is compressed with `" + echoed +
                                          "` which isn't supported");
}

// Looks at the headers alone and goes by the name's prefix, so a "vary" field does not count.
bool has_cors_field(const H2Exchange& ex) {
  for (const auto& [name, value] : ex.headers) {
    if (name.starts_with("access-control-")) return true;
  }
  return false;
}

class RawHttp2 : public ::testing::Test {
 protected:
  TestServer server_;
  H2Client client_{server_.port()};

  // Runs one call to its end. With `end` false the request side stays open, so the stream can
  // close only if the server answers without waiting for the rest. A wait that fails is recorded,
  // but the exchange is still returned for the caller's checks to show what did arrive.
  H2Exchange& call(const rpc::Headers& headers, std::string body, bool end = true) {
    auto id = client_.request(headers, std::move(body), end);
    EXPECT_TRUE(client_.wait_closed(id));
    return client_.exchange(id);
  }
};

TEST_F(RawHttp2, RefusalsOfTheRequestBodyAreTrailersOnlyStatuses) {
  EchoRequest plain;
  plain.set_text("x");
  // `extra` is added to the usual gRPC headers. `message` is the percent-encoded text expected on
  // the wire and is compared only where the status is not "0".
  struct Case {
    std::string name;
    rpc::Headers extra;
    std::string body;
    std::string status;
    std::optional<std::string> message;
  } cases[] = {
      {"three bytes of a prefix",
       {},
       prefix(0, 5).substr(0, 3),
       "13",
       "Unexpected%20EOF%20decoding%20stream."},
      {"inside a message",
       {},
       prefix(0, 10) + "abc",
       "13",
       "Unexpected%20EOF%20decoding%20stream."},
      {"empty body", {}, "", "13", "Missing%20request%20message."},
      {"compressed flag",
       {},
       prefix(1, 0),
       "13",
       "protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20grpc-encoding%"
       "20was%"
       "20specified"},
      {"compressed flag with identity",
       {{"grpc-encoding", "identity"}},
       prefix(1, 0),
       "13",
       "protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20grpc-encoding%"
       "20was%"
       "20specified"},
      {"flag 2",
       {},
       prefix(2, 0),
       "13",
       "protocol%20error:%20received%20message%20with%20invalid%20compression%20flag:%202%20(valid%"
       "20flags%20are%200%20and%201),%20while%20sending%20request"},
      {"gzip",
       {{"grpc-encoding", "gzip"}},
       "",
       "12",
       "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"},
      {"a long encoding is echoed only in part",
       {{"grpc-encoding", std::string(8000, 'z')}},
       "",
       "12",
       unsupported(std::string(256, 'z') + "...")},
      {"a short encoding that is not UTF-8, in decimal",
       {{"grpc-encoding", "gz\xff"}},
       "",
       "12",
       unsupported("[103, 122, 255]")},
      {"a long one, in decimal and in part",
       {{"grpc-encoding", std::string(8000, '\xff')}},
       "",
       "12",
       unsupported("[" + repeated("255, ", 256) + "...]")},
      {"identity", {{"grpc-encoding", "identity"}}, request_body(plain), "0", std::nullopt},
      {"a second message is read and dropped",
       {},
       request_body(plain) + request_body(plain),
       "0",
       std::nullopt},
      {"a second message that does not decode",
       {},
       request_body(plain) + rpc::frame_message("\xff"),
       "13",
       "failed%20to%20decode%20EchoRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& ex = call(grpc_headers("/rpc_test.Echo/Unary", c.extra), c.body);
    EXPECT_EQ(ex.header(":status"), "200");
    EXPECT_EQ(ex.header("content-type"), "application/grpc");
    // A refusal comes as a single header block with the status in it; a call that ran sends its
    // status after the body, in the trailers.
    auto status = c.status == "0" ? ex.trailer("grpc-status") : ex.header("grpc-status");
    EXPECT_EQ(status, c.status);
    if (c.status != "0") {
      EXPECT_EQ(ex.header("grpc-message"), c.message);
      EXPECT_TRUE(ex.body.empty());
    }
    // Status 12, unimplemented, is given here only for encodings, and the reply then names the one
    // encoding the server does take.
    if (c.status == "12") {
      EXPECT_EQ(ex.header("grpc-accept-encoding"), "identity");
    }
  }
  // The two cases with status "0" are the ones that ran. The last case has a good first message,
  // yet does not count: the second is decoded before the handler is called. Its lone 0xff byte is
  // a field tag cut short, which no protobuf message can hold.
  EXPECT_EQ(server_.probe().calls, 2);
}

// The prefix announces 4194305 bytes, one more than the limit of 4 * 1024 * 1024, and none of them
// is ever sent.
TEST_F(RawHttp2, MessageOverTheLimitIsRefusedAtItsPrefix) {
  // The request stays open after the prefix: the refusal cannot wait for the message.
  auto& ex = call(grpc_headers("/rpc_test.Echo/Unary"), prefix(0, 4194305), false);
  // 11 is gRPC's out-of-range status.
  EXPECT_EQ(ex.header("grpc-status"), "11");
  EXPECT_EQ(
      ex.header("grpc-message"),
      "Error,%20decoded%20message%20length%20too%20large:%20found%204194305%20bytes,%20the%20limit%"
      "20is:%204194304%20bytes");
  EXPECT_EQ(server_.probe().calls, 0);
}

TEST_F(RawHttp2, FourMebibyteMessagePassesFlowControl) {
  EchoRequest request;
  // The 5 bytes left out are the field's own cost, one for its tag and four for a length of this
  // size, so the whole message is exactly 4194304 bytes, the largest that passes. It is also far
  // beyond HTTP/2's initial window of 65535 bytes, so it arrives only if the server keeps granting
  // more.
  request.set_payload(std::string(4194304 - 5, 'p'));
  auto& ex = call(grpc_headers("/rpc_test.Echo/Unary"), request_body(request));
  EXPECT_EQ(ex.trailer("grpc-status"), "0");
  EchoReply reply;
  ASSERT_GT(ex.body.size(), 5u);
  // The 5 skips the reply's own prefix.
  ASSERT_TRUE(reply.ParseFromString(ex.body.substr(5)));
  EXPECT_EQ(reply.request_bytes(), 4194304);
}

// The handler would take 30 seconds and the header grants 100 milliseconds, so the reply can only
// come from the deadline.
TEST_F(RawHttp2, ExpiredDeadlineIsCancelledWithoutCorsFields) {
  EchoRequest slow;
  slow.set_delay_ms(30000);
  auto& ex =
      call(grpc_headers("/rpc_test.Echo/Unary", {{"grpc-timeout", "100m"}}), request_body(slow));
  EXPECT_EQ(ex.header(":status"), "200");
  EXPECT_EQ(ex.header("content-type"), "application/grpc");
  // The status is 1, cancelled, and not gRPC's separate code 4 for an exceeded deadline.
  EXPECT_EQ(ex.header("grpc-status"), "1");
  EXPECT_EQ(ex.header("grpc-message"), "Timeout%20expired");
  EXPECT_FALSE(has_cors_field(ex));
  // The reply may reach the client before the handler has been unwound, hence the wait.
  EXPECT_TRUE(eventually([&] { return server_.probe().cancelled == 1; }));

  // An unreadable timeout sets no deadline.
  EchoRequest quick;
  quick.set_delay_ms(50);
  auto& ok =
      call(grpc_headers("/rpc_test.Echo/Unary", {{"grpc-timeout", "1 S"}}), request_body(quick));
  EXPECT_EQ(ok.trailer("grpc-status"), "0");
}

TEST_F(RawHttp2, UnroutedPathsAndUnknownMethodsAreUnimplemented) {
  auto& outside = call(grpc_headers("/other.Service/Method"), request_body(EchoRequest()));
  EXPECT_EQ(outside.header("grpc-status"), "12");
  EXPECT_FALSE(outside.header("grpc-message"));
  EXPECT_TRUE(outside.body.empty());
  EXPECT_EQ(outside.header("access-control-allow-origin"), "*");

  // Differs from the real method only in the case of one letter: the service is found, the method
  // is not.
  auto& unknown = call(grpc_headers("/rpc_test.Echo/unary"), request_body(EchoRequest()));
  // Guards the indexing below, which pins the order of the fields as well as their values.
  ASSERT_GE(unknown.headers.size(), 3u);
  EXPECT_EQ(unknown.headers[1], (std::pair<std::string, std::string>{"grpc-status", "12"}));
  EXPECT_EQ(unknown.headers[2],
            (std::pair<std::string, std::string>{"content-type", "application/grpc"}));
  EXPECT_FALSE(unknown.header("grpc-message"));
  EXPECT_TRUE(unknown.body.empty());
}

TEST_F(RawHttp2, OptionsOnAnyPathIsAPreflightAnswer) {
  for (const char* path : {"/", "/rpc_test.Echo/Unary", "/nothing/here"}) {
    rpc::Headers headers = {{":method", "OPTIONS"},
                            {":scheme", "http"},
                            {":path", path},
                            {":authority", "localhost"},
                            {"origin", "http://page.example"},
                            {"access-control-request-private-network", "true"}};
    // The whole list is compared, so the request for private network access must go without a
    // field of its own in the answer. Unlike the HTTP/1.1 answer, this one has no content-length.
    auto& ex = call(headers, "");
    EXPECT_EQ(ex.headers,
              (rpc::Headers{
                  {":status", "200"},
                  {"access-control-allow-origin", "*"},
                  {"vary", "origin, access-control-request-method, access-control-request-headers"},
                  {"access-control-allow-methods", "*"},
                  {"access-control-allow-headers", "*"}}));
    EXPECT_TRUE(ex.body.empty());
  }
  EXPECT_EQ(server_.probe().calls, 0);
}

TEST_F(RawHttp2, GrpcWebOverHttp2EndsItsBodyWithTheTrailerFrame) {
  EchoRequest request;
  request.set_text("web");
  auto& ex = call(grpc_headers("/rpc_test.Echo/Unary", {}, "application/grpc-web+proto"),
                  request_body(request));
  EXPECT_EQ(ex.header("content-type"), "application/grpc-web+proto");
  // gRPC-Web carries its trailers inside the body, so the HTTP/2 stream must end without any.
  EXPECT_TRUE(ex.trailers.empty());
  // The flag 0x80 marks the trailer frame, and 0x0f is 15, the length of "grpc-status:0\r\n". The
  // explicit 5 is needed because the prefix holds zero bytes, at which a plain string literal
  // would be cut off.
  std::string trailer = std::string("\x80\0\0\0\x0f", 5) + "grpc-status:0\r\n";
  ASSERT_GE(ex.body.size(), trailer.size());
  EXPECT_EQ(ex.body.substr(ex.body.size() - trailer.size()), trailer);
}

TEST_F(RawHttp2, ResetStreamCancelsItsHandlerOnly) {
  EchoRequest open;
  open.set_count(-1);
  auto id = client_.request(grpc_headers("/rpc_test.Echo/Stream"), request_body(open));
  // The first item proves that the handler is running; a reset sent earlier could arrive before
  // there was anything to end.
  ASSERT_TRUE(client_.pump_until([&] { return !client_.exchange(id).body.empty(); }));
  client_.reset(id);
  // The client is pumped inside the wait so that its connection keeps moving while the counters
  // are polled. Its condition is never true, so it does not cut the 10 milliseconds short.
  EXPECT_TRUE(eventually([&] {
    client_.pump_until([] { return false; }, std::chrono::milliseconds(10));
    return server_.probe().cancelled + server_.probe().saw_client_gone == 1;
  }));
  // Runs on the same connection, which shows that the reset ended one stream and nothing else.
  auto& after = call(grpc_headers("/rpc_test.Echo/Unary"), request_body(EchoRequest()));
  EXPECT_EQ(after.trailer("grpc-status"), "0");
}

// A handler that waits for its client's going, or is told of it by a watch,
// ends by itself when the client resets its stream; it is not cancelled.
TEST_F(RawHttp2, AResetStreamsHandlerThatWatchesForItEndsByItself) {
  for (int count : {-1, -2}) {
    SCOPED_TRACE(count);
    // Taken before the reset, since both rounds share one server and its counter goes on from
    // round to round.
    const int saw_before = server_.probe().saw_client_gone;
    EchoRequest open;
    open.set_count(count);
    auto id = client_.request(grpc_headers("/rpc_test.Echo/Stream"), request_body(open));
    ASSERT_TRUE(client_.pump_until([&] { return !client_.exchange(id).body.empty(); }));
    client_.reset(id);
    EXPECT_TRUE(eventually([&] {
      client_.pump_until([] { return false; }, std::chrono::milliseconds(10));
      return server_.probe().saw_client_gone == saw_before + 1;
    }));
  }
  // Once nothing runs any more, the count of cancelled handlers below is final.
  EXPECT_TRUE(eventually([&] { return server_.probe().running == 0; }));
  EXPECT_EQ(server_.probe().cancelled, 0);
}

// Its calls are ended a batch at a time: every one ends, those that watch
// for their client's going by themselves, the others cancelled.
TEST(RawHttp2Close, EveryCallOfAClosedConnectionEnds) {
  constexpr int kWatching = 300;
  constexpr int kBusy = 20;
  TestServer server;
  {
    H2Client client(server.port());
    std::vector<std::int32_t> watching;
    for (int i = 0; i < kWatching; ++i) {
      EchoRequest open;
      // Alternates the two ways of watching, 150 calls of each.
      open.set_count(i % 2 == 0 ? -1 : -2);
      watching.push_back(client.request(grpc_headers("/rpc_test.Echo/Stream"), request_body(open)));
    }
    for (int i = 0; i < kBusy; ++i) {
      EchoRequest slow;
      // Ten minutes, far longer than the test waits, so these handlers cannot end by finishing
      // their work.
      slow.set_delay_ms(600000);
      client.request(grpc_headers("/rpc_test.Echo/Unary"), request_body(slow));
    }
    // The connection may close only once all 320 handlers run and every watching call has sent its
    // first item; a call not yet started would be missing from the exact counts below.
    ASSERT_TRUE(client.pump_until([&] {
      return server.probe().running == kWatching + kBusy &&
             std::all_of(watching.begin(), watching.end(),
                         [&](std::int32_t id) { return !client.exchange(id).body.empty(); });
    }));
  }
  EXPECT_TRUE(eventually([&] { return server.probe().running == 0; }))
      << server.probe().running << " handlers still running";
  EXPECT_EQ(server.probe().saw_client_gone, kWatching);
  EXPECT_EQ(server.probe().cancelled, kBusy);
}

// Handlers that watch for a client that never goes end with the server that
// stops: none is left behind (the sanitizer build's leak check sees their
// frames too).
TEST(RawHttp2Stop, HandlersWatchingForAClientThatStaysEndWithTheServer) {
  // Held in an optional so that the test can destroy the server at a chosen moment while the
  // client is still connected.
  std::optional<TestServer> server(std::in_place);
  // The probe is shared because it is read after the server has gone.
  const auto probe = server->shared_probe();
  H2Client client(server->port());
  std::vector<std::int32_t> ids;
  for (int count : {-1, -2}) {
    EchoRequest open;
    open.set_count(count);
    ids.push_back(client.request(grpc_headers("/rpc_test.Echo/Stream"), request_body(open)));
  }
  ASSERT_TRUE(client.pump_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return !client.exchange(id).body.empty(); });
  }));
  server.reset();
  // Checked at once, with no polling: by the time the server's destructor returns, both handlers
  // must have ended.
  EXPECT_EQ(probe->running, 0);
  EXPECT_EQ(probe->calls, 2);
  // The client never left, so a handler that counted it as gone would have mistaken the server's
  // stop for it.
  EXPECT_EQ(probe->saw_client_gone, 0);
}

// The refusal is an HTTP status on that one stream. The second call uses the same connection, so
// the header block has to be dropped without ending it.
TEST_F(RawHttp2, OversizeHeadersGet431AndTheConnectionLives) {
  auto& big = call(grpc_headers("/rpc_test.Echo/Unary", {{"x-big", std::string(17000, 'b')}}),
                   request_body(EchoRequest()));
  EXPECT_EQ(big.header(":status"), "431");
  auto& after = call(grpc_headers("/rpc_test.Echo/Unary"), request_body(EchoRequest()));
  EXPECT_EQ(after.trailer("grpc-status"), "0");
}

TEST(RawHttp2Garbage, BrokenFramesCloseTheConnectionAndTheServerGoesOn) {
  TestServer server;
  {
    // The 14 bytes are a nine-byte frame header and five of payload: length 00 00 05, type 1,
    // flags 04, stream 0. HTTP/2 allows no HEADERS on stream 0, which makes this an error of the
    // whole connection and not of one stream. The explicit size keeps the zero bytes in the
    // string.
    H2Client client(server.port());
    // A frame header announcing a HEADERS frame on stream 0, then junk.
    client.send_raw(std::string("\x00\x00\x05\x01\x04\x00\x00\x00\x00junk!", 14));
    // The condition is never true, so the pump reports nothing by itself; whether the server hung
    // up is read from connection_closed(), with 20 seconds as the bound.
    client.pump_until([] { return false; }, std::chrono::seconds(20));
    EXPECT_TRUE(client.connection_closed());
  }
  // The broken connection is of no further use, so the check that the server still serves needs a
  // new one.
  H2Client fresh(server.port());
  auto id = fresh.request(grpc_headers("/rpc_test.Echo/Unary"), request_body(EchoRequest()));
  ASSERT_TRUE(fresh.wait_closed(id));
  EXPECT_EQ(fresh.exchange(id).trailer("grpc-status"), "0");
}

}  // namespace
}  // namespace rpc_test
