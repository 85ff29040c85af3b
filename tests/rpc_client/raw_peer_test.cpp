/*
 * Runs the client channel against a scripted HTTP/2 server and checks what each reply shape turns
 * into. A table pairs the RawReply to be sent with the Outcome expected from a unary call, and a
 * second test plays several endings of a two-message stream. Each case starts its own server,
 * connects a new channel inside block_on and makes one call, so no connection carries over from
 * case to case. The checks sit in coroutine lambdas, where CO_ASSERT leaves only the lambda, so
 * the loop goes on to the next case after a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_http2_server.hpp"
#include "rpc/client/channel.hpp"
#include "rpc/client/status_text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace rpc_client_test {
namespace {

using rpc::Channel;
using rpc::StatusCode;
using runtime::Task;
using Ending = RawReply::Ending;

// What a unary call gives for one reply shape: the reply bytes, or a status.
struct Outcome {
  // Selects what is compared: `reply` when true, and `code`, `message` and `metadata` when false.
  bool ok = false;
  std::string reply;
  StatusCode code = StatusCode::Ok;
  std::string message;  // a prefix of the status message
  std::vector<std::pair<std::string, std::string>> metadata;
};

Outcome success(std::string reply) {
  Outcome outcome;
  outcome.ok = true;
  outcome.reply = std::move(reply);
  return outcome;
}

// Metadata is compared for equality, so a case that lists none also demands that the error carries
// none.
Outcome failure(StatusCode code, std::string message,
                std::vector<std::pair<std::string, std::string>> metadata = {}) {
  Outcome outcome;
  outcome.code = code;
  outcome.message = std::move(message);
  outcome.metadata = std::move(metadata);
  return outcome;
}

struct Case {
  std::string name;
  RawReply reply;
  Outcome unary;
};

// Keeps RawReply's default headers, so these cases differ only in body, ending and trailers.
RawReply reply_with(std::string body, Ending ending, Headers trailers = {{"grpc-status", "0"}}) {
  RawReply reply;
  reply.body = std::move(body);
  reply.ending = ending;
  reply.trailers = std::move(trailers);
  return reply;
}

// Replaces the default headers as a whole, so a case must bring its own :status.
RawReply trailers_only(Headers headers) {
  RawReply reply;
  reply.headers = std::move(headers);
  reply.trailers_only = true;
  return reply;
}

std::vector<Case> cases() {
  // A whole message goes out before the reset, yet the call must fail: a message without a final
  // status is not a unary reply.
  RawReply reset = reply_with(grpc_frame("m"), Ending::Reset);
  reset.reset_code = NGHTTP2_INTERNAL_ERROR;
  // Same ending as above, but this reset code has to give Unavailable, where INTERNAL_ERROR gives
  // Internal.
  RawReply refused = reply_with("", Ending::Reset);
  refused.reset_code = NGHTTP2_REFUSED_STREAM;
  // Read as a gRPC frame, '<' would be an unknown flags byte and give Internal. The expected
  // Unimplemented therefore needs the HTTP status to win over the body.
  RawReply not_found_page = reply_with("<html>", Ending::DataEndsStream);
  not_found_page.headers = {{":status", "404"}, {"content-type", "text/html"}};
  // Expected messages are prefixes, so some stop before the end of the real text. In the cut case
  // the frame of "hello" has 10 bytes, a 5-byte header and 5 of payload; the first 7 leave the
  // reader with "he" and 3 bytes short. An OK status alone is not enough either: a unary call
  // needs exactly one message, so both none and two give Internal.
  return {
      {"message and OK trailers", reply_with(grpc_frame("hi"), Ending::Trailers), success("hi")},
      {"error in trailers after a message",
       reply_with(grpc_frame("hi"), Ending::Trailers,
                  {{"grpc-status", "5"}, {"grpc-message", "not%20here%21"}, {"x-detail", "d1"}}),
       failure(StatusCode::NotFound, "not here!", {{"x-detail", "d1"}})},
      {"OK trailers without a message", reply_with("", Ending::Trailers),
       failure(StatusCode::Internal, "Missing response message.")},
      {"OK trailers-only reply",
       trailers_only(
           {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}}),
       failure(StatusCode::Internal, "Missing response message.")},
      {"error trailers-only reply with metadata",
       trailers_only({{":status", "200"},
                      {"grpc-status", "14"},
                      {"grpc-message", "busy"},
                      {"retry-after", "1"}}),
       failure(StatusCode::Unavailable, "busy", {{"retry-after", "1"}})},
      {"HTTP 404 without gRPC status", trailers_only({{":status", "404"}}),
       failure(StatusCode::Unimplemented, "The service answered with HTTP status 404")},
      {"HTTP 404 with a page", not_found_page,
       failure(StatusCode::Unimplemented, "The service answered with HTTP status 404.")},
      {"HTTP 503 without gRPC status", trailers_only({{":status", "503"}}),
       failure(StatusCode::Unavailable, "The service answered with HTTP status 503")},
      {"stream ended by DATA", reply_with(grpc_frame("hi"), Ending::DataEndsStream),
       failure(StatusCode::Unknown, "The reply ended without a gRPC status.")},
      {"invalid grpc-status",
       reply_with(grpc_frame("hi"), Ending::Trailers, {{"grpc-status", "OK"}}),
       failure(StatusCode::Unknown, "The reply carried the invalid gRPC status \"OK\".")},
      {"two messages", reply_with(grpc_frame("a") + grpc_frame("b"), Ending::Trailers),
       failure(StatusCode::Internal, "More than one response message.")},
      {"cut inside a message", reply_with(grpc_frame("hello").substr(0, 7), Ending::Trailers),
       failure(StatusCode::Internal, "The reply ended inside a message.")},
      {"compressed message", reply_with(grpc_frame("hi", 1), Ending::Trailers),
       failure(StatusCode::Internal, "A compressed message arrived")},
      {"reset after a message", reset,
       failure(StatusCode::Internal, "The stream was reset (INTERNAL_ERROR).")},
      {"refused stream", refused,
       failure(StatusCode::Unavailable, "The stream was reset (REFUSED_STREAM).")},
      {"connection closed after a message", reply_with(grpc_frame("hi"), Ending::CloseConnection),
       failure(StatusCode::Unavailable, "The connection to the service was lost: ")},
  };
}

TEST(ChannelWithRawPeer, UnaryCallReadsEveryReplyShape) {
  runtime::Runtime runtime(2);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Declared outside the coroutine so that it outlives the call, and destroyed at the end of
    // each turn.
    RawHttp2Server server(c.reply);
    // The captures live in a temporary closure that lasts until the end of this statement. That is
    // long enough because block_on returns only when the task is done; a task that outlived the
    // statement would be left with dangling references.
    runtime.block_on([&]() -> Task<void> {
      auto channel = co_await Channel::connect(server.endpoint());
      CO_ASSERT(channel);
      auto reply = co_await (*channel)->unary("/raw.Raw/Call", "request");
      if (c.unary.ok) {
        // The extra argument is evaluated only when the check fails, so error() is read only if
        // there is no value.
        CO_ASSERT(reply, rpc::status_text(reply.error()));
        EXPECT_EQ(*reply, c.unary.reply);
        co_return;
      }
      CO_ASSERT(!reply, *reply);
      EXPECT_EQ(reply.error().code, c.unary.code) << rpc::status_text(reply.error());
      // A prefix is enough because some messages go on with a cause that the table leaves out, as
      // after "was lost: ".
      EXPECT_TRUE(reply.error().message.starts_with(c.unary.message))
          << rpc::status_text(reply.error());
      EXPECT_EQ(reply.error().metadata, c.unary.metadata);
    }());
  }
}

// Messages that arrived whole must come out first, even when the stream then breaks off; the
// failure is reported after them, in its turn.
TEST(ChannelWithRawPeer, StreamGivesItsItemsBeforeTheErrorThatEndsIt) {
  runtime::Runtime runtime(2);
  struct StreamCase {
    Ending ending;
    Headers trailers;
    StatusCode code;
  };
  // The last three rows have no trailers, so the code must come from the way the stream stops: a
  // lost connection, a reset with RawReply's default code, or DATA that ends the stream without a
  // status.
  const StreamCase stream_cases[] = {
      {Ending::Trailers, {{"grpc-status", "0"}}, StatusCode::Ok},
      {Ending::Trailers, {{"grpc-status", "10"}, {"grpc-message", "aborted"}}, StatusCode::Aborted},
      {Ending::CloseConnection, {}, StatusCode::Unavailable},
      {Ending::Reset, {}, StatusCode::Internal},
      {Ending::DataEndsStream, {}, StatusCode::Unknown},
  };
  for (const auto& c : stream_cases) {
    RawHttp2Server server(reply_with(grpc_frame("one") + grpc_frame("two"), c.ending, c.trailers));
    runtime.block_on([&]() -> Task<void> {
      auto channel = co_await Channel::connect(server.endpoint());
      CO_ASSERT(channel);
      auto stream = co_await (*channel)->server_stream("/raw.Raw/Stream", "");
      CO_ASSERT(stream, rpc::status_text(stream.error()));
      for (const char* expected : {"one", "two"}) {
        auto item = co_await stream->next();
        // There are two layers to test: an empty `item` is the end of the stream, and a filled one
        // holds either a message or an error. The failure text tells the two apart.
        CO_ASSERT(item && *item, (item ? rpc::status_text(item->error()) : "end"));
        EXPECT_EQ(**item, expected);
      }
      // A failure takes up one item of its own, while an OK status adds none, so next() then goes
      // straight to the end.
      if (c.code != StatusCode::Ok) {
        auto failed = co_await stream->next();
        CO_ASSERT(failed && !*failed);
        EXPECT_EQ(failed->error().code, c.code) << rpc::status_text(failed->error());
      }
      // The error is given once; after it the stream reads as ended.
      EXPECT_FALSE(co_await stream->next());
    }());
  }
}

}  // namespace
}  // namespace rpc_client_test
