// What a connection may cost the server: how long it may take over the phases
// in which it owes the server bytes, and whose place a new one takes when the
// bound on connections is reached. The deadlines run on a clock of the test's
// own, so ten seconds pass at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/manual_clock.hpp"
#include "echo.pb.h"
#include "h2_client.hpp"
#include "http1_client.hpp"
#include "raw_peer.hpp"
#include "rpc/connection_table.hpp"
#include "rpc/grpc_replies.hpp"
#include "runtime/manual_clock.hpp"
#include "server_fixture.hpp"
#include "ui_client.hpp"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

std::string open_stream_body() {
  EchoRequest request;
  request.set_count(-1);
  return rpc::frame_message(request.SerializeAsString());
}

const std::string kWebUnary = post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body());

// Moves the clock on a sweep at a time until `done` holds.
bool advance_until(runtime::ManualClock& clock, const std::function<bool()>& done) {
  return test_support::advance_until(clock, rpc::detail::kSweepGap, done);
}

TEST(ConnectionDeadlines, SilentHandshakesCloseAtTheirDeadlineAndSettledConnectionsNever) {
  runtime::ManualClock clock;
  TestServer server;
  // Each owes the server the rest of its handshake and never sends it.
  std::vector<int> silent;
  for (std::string_view bytes : {std::string_view(), std::string_view("POST /x HTTP/1.1\r\nho"),
                                 kPreface, kPreface.substr(0, 10)}) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    send_some(fd, bytes);
    silent.push_back(fd);
  }
  // These have done theirs: preface and settings; a served call; an open
  // stream over each protocol.
  RawHttp2Client settled(server.port());
  ASSERT_TRUE(settled.wait_settings_ack());
  H2Client served(server.port());
  auto first = served.request(grpc_headers("/rpc_test.Echo/Unary"), echo_body());
  ASSERT_TRUE(served.wait_closed(first));
  H2Client streaming(server.port());
  auto open = streaming.request(grpc_headers("/rpc_test.Echo/Stream"), open_stream_body());
  ASSERT_TRUE(streaming.pump_until([&] { return !streaming.exchange(open).body.empty(); }));
  Http1Client web_streaming(server.port());
  web_streaming.send(
      post("/rpc_test.Echo/Stream", "application/grpc-web+proto", open_stream_body()));
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  boost::beast::http::read_header(web_streaming.socket(), web_streaming.buffer(), parser);

  clock.advance(rpc::kHandshakeDeadline - 1s);
  for (int fd : silent) EXPECT_FALSE(server_closed(fd));
  EXPECT_TRUE(advance_until(clock, [&] {
    for (int fd : silent)
      if (!server_closed(fd)) return false;
    return true;
  }));

  clock.advance(24h);
  ASSERT_TRUE(settled.send(
      frame(kHeaders, kEndHeaders, 1, plain_block(grpc_headers("/rpc_test.Echo/Unary"))) +
      frame(kData, kEndStream, 1, echo_body())));
  EXPECT_EQ(settled.read_status(1), "200");
  auto again = served.request(grpc_headers("/rpc_test.Echo/Unary"), echo_body());
  ASSERT_TRUE(served.wait_closed(again));
  EXPECT_EQ(served.exchange(again).trailer("grpc-status"), "0");
  EXPECT_FALSE(streaming.exchange(open).closed);
  EXPECT_FALSE(streaming.connection_closed());
  EXPECT_FALSE(server_closed(web_streaming.socket().native_handle()));
  EXPECT_EQ(server.probe().saw_client_gone, 0);
  for (int fd : silent) ::close(fd);
}

TEST(ConnectionDeadlines, Http1ConnectionsCloseWhenIdleTooLongOrWhenAHeadTakesTooLong) {
  runtime::ManualClock clock;
  // A handshake deadline later than the others, so that each deadline the
  // test sets is the next the server sleeps until: the test sees it there.
  TestServer server({.handshake = 24h});
  const auto start = clock.now();
  auto next_deadline_is = [&](runtime::Duration after_start) {
    return eventually([&] { return clock.next_deadline() == start + after_start; });
  };

  Http1Client idle(server.port());
  ASSERT_EQ(idle.exchange(kWebUnary).result_int(), 200);
  ASSERT_TRUE(next_deadline_is(rpc::kIdleDeadline));
  Http1Client slow(server.port());
  ASSERT_EQ(slow.exchange(kWebUnary).result_int(), 200);

  // Five seconds into its pause, `slow` begins a head and never ends it.
  clock.advance(5s);
  slow.send("POST /rpc_test.Echo/Unary HTTP/1.1\r\n");
  ASSERT_TRUE(next_deadline_is(5s + rpc::kHeadDeadline));
  clock.advance(rpc::kHeadDeadline - 1s);
  EXPECT_FALSE(server_closed(slow.socket().native_handle()));
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return server_closed(slow.socket().native_handle()); }));
  EXPECT_FALSE(server_closed(idle.socket().native_handle()));

  clock.advance(rpc::kIdleDeadline - 5s - rpc::kHeadDeadline);
  EXPECT_TRUE(eventually([&] { return server_closed(idle.socket().native_handle()); }));
  // A client that comes back after a pause simply connects again.
  Http1Client back(server.port());
  EXPECT_EQ(back.exchange(kWebUnary).result_int(), 200);
}

// Whether the server closes `fd` without answering.
bool closed_unanswered(int fd) {
  return eventually([&] { return server_closed(fd); });
}

TEST(ConnectionBound, ANewcomerTakesThePlaceOfTheNeverServedThenOfTheIdleLongest) {
  // Idle since times come from this clock, and it moves only between the
  // steps, so the order of the connections is the order of the test.
  runtime::ManualClock clock;
  TestServer server({.max_connections = 4});
  UiClient monitoring(server.address());
  ASSERT_TRUE(monitoring.open_stream());
  UiClient idle_channel(server.address());
  Latencies calls;
  idle_channel.call_on_channel(calls);
  clock.advance(1s);
  Http1Client idle_web(server.port());
  ASSERT_EQ(idle_web.exchange(kWebUnary).result_int(), 200);
  clock.advance(1s);
  int never_served = connect_to(server.port());
  send_some(never_served, kPreface);

  // Full: the one that never served a request goes first.
  Http1Client first(server.port());
  EXPECT_EQ(first.exchange(kWebUnary).result_int(), 200);
  EXPECT_TRUE(closed_unanswered(never_served));
  clock.advance(1s);
  // Then the one idle longest: the channel, which connects again when it is
  // next used, in the place of the HTTP/1.1 connection idle since after it.
  Http1Client second(server.port());
  EXPECT_EQ(second.exchange(kWebUnary).result_int(), 200);
  EXPECT_TRUE(eventually([&] { return !idle_channel.connected(); }));
  idle_channel.call_on_channel(calls);
  EXPECT_EQ(calls.failures(), 0);
  EXPECT_EQ(calls.served(), 2u);
  EXPECT_TRUE(closed_unanswered(idle_web.socket().native_handle()));

  // With every connection serving, a newcomer is refused and the stream that
  // was open all along is still open.
  first.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto", open_stream_body()));
  second.send(post("/rpc_test.Echo/Stream", "application/grpc-web+proto", open_stream_body()));
  ASSERT_TRUE(idle_channel.open_stream());
  ASSERT_TRUE(eventually([&] { return server.probe().running == 4; }));
  int refused = connect_to(server.port());
  EXPECT_TRUE(closed_unanswered(refused));
  EXPECT_EQ(server.probe().saw_client_gone + server.probe().cancelled, 0);
  ::close(refused);
  ::close(never_served);
}

}  // namespace
}  // namespace rpc_test
