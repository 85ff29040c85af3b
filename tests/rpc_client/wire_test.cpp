/*
 * Checks the parts of the client that work on plain bytes and strings, with no server or runtime:
 * status rendering, deriving a status from a header block, splitting a byte stream into message
 * frames, and endpoint parsing. Most tests are tables of inputs with exact expected results, so
 * the wording of error messages is part of what they fix. The frame tests build their input with
 * the client's own frame_message or, for frames it should refuse, by hand.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "rpc/client/endpoint.hpp"
#include "rpc/client/framing.hpp"
#include "rpc/client/response_status.hpp"
#include "rpc/client/status_text.hpp"

namespace {

using rpc::Status;
using rpc::StatusCode;
using rpc::client_detail::HeaderBlock;

TEST(StatusText, ShowsDescriptionMessageAndMetadata) {
  struct Case {
    Status status;
    std::string text;
  };
  Status with_metadata(StatusCode::NotFound, "gone");
  with_metadata.metadata = {{"x-id", "7"}, {"x-why", "a \"b\""}};
  Status metadata_only(StatusCode::Aborted, "");
  metadata_only.metadata = {{"k", "v"}};
  // Empty parts are left out, not shown empty: a status without a message has no "self" and one
  // without metadata no "metadata". Quotes, backslashes, tabs and newlines are escaped, so the
  // text stays on one line.
  const Case cases[] = {
      {Status(), "status: 'The operation completed successfully'"},
      {Status(StatusCode::Unknown, "Service was not ready: transport error"),
       "status: 'Unknown error', self: \"Service was not ready: transport error\""},
      {Status(StatusCode::Internal, "Missing response message."),
       "status: 'Internal error', self: \"Missing response message.\""},
      {Status(StatusCode::InvalidArgument, "tab\there \"q\" back\\slash\nline"),
       "status: 'Client specified an invalid argument', self: \"tab\\there \\\"q\\\" "
       "back\\\\slash\\nline\""},
      {with_metadata,
       "status: 'Some requested entity was not found', self: \"gone\", metadata: {\"x-id\": \"7\", "
       "\"x-why\": "
       "\"a \\\"b\\\"\"}"},
      {metadata_only, "status: 'The operation was aborted', metadata: {\"k\": \"v\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::status_text(c.status), c.text);
}

TEST(StatusText, NamesEachCodeAndTakesAnUnknownOneForUnknown) {
  struct Case {
    StatusCode code;
    const char* text;
  };
  const Case cases[] = {
      {StatusCode::Ok, "The operation completed successfully"},
      {StatusCode::Cancelled, "The operation was cancelled"},
      {StatusCode::Unknown, "Unknown error"},
      {StatusCode::InvalidArgument, "Client specified an invalid argument"},
      {StatusCode::DeadlineExceeded, "Deadline expired before operation could complete"},
      {StatusCode::NotFound, "Some requested entity was not found"},
      {StatusCode::AlreadyExists, "Some entity that we attempted to create already exists"},
      {StatusCode::PermissionDenied,
       "The caller does not have permission to execute the specified operation"},
      {StatusCode::ResourceExhausted, "Some resource has been exhausted"},
      {StatusCode::FailedPrecondition,
       "The system is not in a state required for the operation's execution"},
      {StatusCode::Aborted, "The operation was aborted"},
      {StatusCode::OutOfRange, "Operation was attempted past the valid range"},
      {StatusCode::Unimplemented, "Operation is not implemented or not supported"},
      {StatusCode::Internal, "Internal error"},
      {StatusCode::Unavailable, "The service is currently unavailable"},
      {StatusCode::DataLoss, "Unrecoverable data loss or corruption"},
      {StatusCode::Unauthenticated, "The request does not have valid authentication credentials"},
      // Codes past the known ones, as a newer peer may send them.
      {static_cast<StatusCode>(17), "Unknown error"},
      {static_cast<StatusCode>(255), "Unknown error"},
  };
  // With an empty message the whole text is the description in its frame, so both functions have
  // to agree for known codes and for those past 16.
  for (const auto& c : cases) {
    const auto code = static_cast<int>(c.code);
    EXPECT_EQ(rpc::code_description(c.code), c.text) << code;
    EXPECT_EQ(rpc::status_text(Status(c.code, "")), std::string("status: '") + c.text + "'")
        << code;
  }
}

TEST(StatusFromBlock, ReadsGrpcStatusOrMapsTheHttpStatus) {
  struct Case {
    HeaderBlock block;
    int http_status;
    StatusCode code;
    std::string message;
  };
  // A grpc-status in the block outranks the HTTP status, as 3 with HTTP 404 shows; the HTTP status
  // is mapped when the block has none. A number past the known codes, 17, becomes Unknown but
  // keeps the peer's message, while "abc", an empty value and "-1" are no codes at all and are
  // quoted in the client's own message.
  const Case cases[] = {
      {{{"grpc-status", "0"}}, 200, StatusCode::Ok, ""},
      {{{"grpc-status", "5"}, {"grpc-message", "not%20here"}},
       200,
       StatusCode::NotFound,
       "not here"},
      {{{"grpc-status", "16"}}, 200, StatusCode::Unauthenticated, ""},
      {{{"grpc-status", "3"}, {"grpc-message", "bad"}}, 404, StatusCode::InvalidArgument, "bad"},
      {{}, 200, StatusCode::Unknown, "The reply ended without a gRPC status."},
      {{},
       404,
       StatusCode::Unimplemented,
       "The service answered with HTTP status 404 and no gRPC status."},
      {{},
       503,
       StatusCode::Unavailable,
       "The service answered with HTTP status 503 and no gRPC status."},
      {{},
       401,
       StatusCode::Unauthenticated,
       "The service answered with HTTP status 401 and no gRPC status."},
      {{},
       500,
       StatusCode::Unknown,
       "The service answered with HTTP status 500 and no gRPC status."},
      {{{"grpc-status", "17"}, {"grpc-message", "new code"}}, 200, StatusCode::Unknown, "new code"},
      {{{"grpc-status", "abc"}},
       200,
       StatusCode::Unknown,
       "The reply carried the invalid gRPC status \"abc\"."},
      {{{"grpc-status", ""}},
       200,
       StatusCode::Unknown,
       "The reply carried the invalid gRPC status \"\"."},
      {{{"grpc-status", "-1"}},
       200,
       StatusCode::Unknown,
       "The reply carried the invalid gRPC status \"-1\"."},
  };
  for (const auto& c : cases) {
    Status status = rpc::client_detail::status_from_block(c.block, c.http_status);
    // The rendered status is printed on a mismatch because it shows the message along with the
    // code.
    EXPECT_EQ(status.code, c.code) << rpc::status_text(status);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST(StatusFromBlock, KeepsOnlyCustomMetadata) {
  // Left out are the pseudo-header, content-type, te and the names that begin with "grpc-". The
  // other two entries keep their order, and the "-bin" value stays in its base64 form.
  HeaderBlock block = {{":status", "200"},
                       {"content-type", "application/grpc"},
                       {"grpc-status", "7"},
                       {"grpc-message", "no"},
                       {"grpc-accept-encoding", "gzip"},
                       {"x-request", "r1"},
                       {"te", "trailers"},
                       {"trace-bin", "AAE="}};
  Status status = rpc::client_detail::status_from_block(block, 200);
  EXPECT_EQ(status.code, StatusCode::PermissionDenied);
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(status.metadata.size(), 2u);
  EXPECT_EQ(status.metadata[0], (std::pair<std::string, std::string>{"x-request", "r1"}));
  EXPECT_EQ(status.metadata[1], (std::pair<std::string, std::string>{"trace-bin", "AAE="}));
}

// Joins the messages as they would follow each other on the wire. Each one gets a prefix of 5
// bytes, a flag byte and a 32-bit big-endian length, so {"first", ""} makes 15 bytes and an empty
// message is still a frame.
std::string frames(std::initializer_list<std::string> messages) {
  std::string out;
  for (const auto& m : messages) out += rpc::frame_message(m);
  return out;
}

TEST(FrameReader, SplitsMessagesFedOneByteAtATime) {
  // 70000 is 0x11170, so the length fills three of its four bytes and a wrong byte order or a
  // 16-bit length would show.
  std::string big(70000, 'x');
  std::string wire = frames({"first", "", big, "last"});
  // The limit of 1048576 bytes is well above the largest message, so it plays no part here.
  rpc::client_detail::FrameReader reader(1 << 20);
  std::deque<std::string> out;
  // Feeding single bytes breaks the input at every possible place, inside prefixes as well as
  // bodies, so the reader has to carry its state from one call to the next.
  for (char byte : wire) {
    ASSERT_TRUE(reader.feed(std::string_view(&byte, 1), out));
  }
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "first");
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2], big);
  EXPECT_EQ(out[3], "last");
  // After the last byte nothing is pending, which is how a clean end is told from a cut one.
  EXPECT_FALSE(reader.mid_message());
}

TEST(FrameReader, KnowsWhenItStopsInsideAFrame) {
  std::string wire = frames({"message"});
  // The frame has 12 bytes. Cuts at 1 and 4 fall inside the prefix, 5 falls after it with no body
  // byte read yet, and 11 is one byte short of the end. All must count as inside a message, though
  // none has produced one.
  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, wire.size() - 1}) {
    rpc::client_detail::FrameReader reader(100);
    std::deque<std::string> out;
    ASSERT_TRUE(reader.feed(std::string_view(wire).substr(0, cut), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(reader.mid_message()) << cut;
  }
}

TEST(FrameReader, RefusesCompressedUnknownAndOversizeFrames) {
  struct Case {
    std::string wire;
    StatusCode code;
    std::string message;
  };
  // The lengths are given explicitly because the frames contain zero bytes, at which a plain C
  // string would end. The last two frames have no body: the announced length alone must bring the
  // refusal, before any of the body arrives. 4294967295 is the largest length the prefix can hold,
  // so adding to it in 32 bits would wrap round.
  const Case cases[] = {
      {std::string("\x01\0\0\0\x01z", 6), StatusCode::Internal,
       "A compressed message arrived, but no compression was agreed."},
      {std::string("\x80\0\0\0\x01z", 6), StatusCode::Internal,
       "A message frame has the unknown flags 0x80."},
      {std::string("\0\0\0\0\x0b", 5), StatusCode::ResourceExhausted,
       "A reply message of 11 bytes is over the limit of 10 bytes."},
      {std::string("\0\xff\xff\xff\xff", 5), StatusCode::ResourceExhausted,
       "A reply message of 4294967295 bytes is over the limit of 10 bytes."},
  };
  for (const auto& c : cases) {
    rpc::client_detail::FrameReader reader(10);
    std::deque<std::string> out;
    auto fed = reader.feed(c.wire, out);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().code, c.code);
    EXPECT_EQ(fed.error().message, c.message);
  }
  // The limit is inclusive: 10 bytes pass where 11 were refused above. A new reader is used for
  // each input, so no failed one is fed again.
  rpc::client_detail::FrameReader reader(10);
  std::deque<std::string> out;
  EXPECT_TRUE(reader.feed(frames({std::string(10, 'a')}), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(ParseEndpoint, ReadsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string authority;
  };
  // A missing port becomes 80 and shows up in the authority, and a lone trailing slash is dropped.
  // An IPv6 host loses its brackets for connecting but keeps them in the authority, where they set
  // the address apart from the port.
  const Case cases[] = {
      {"http://127.0.0.1:3838", "127.0.0.1", 3838, "127.0.0.1:3838"},
      {"http://localhost:1/", "localhost", 1, "localhost:1"},
      {"http://example", "example", 80, "example:80"},
      {"http://[::1]:6015", "::1", 6015, "[::1]:6015"},
  };
  for (const auto& c : cases) {
    auto endpoint = rpc::parse_endpoint(c.text);
    // The assertion stops the test here because a failed result has no endpoint to look into.
    ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->authority(), c.authority);
  }
}

TEST(ParseEndpoint, RefusesOtherForms) {
  // These cover a missing or different scheme, an empty host or port, a path, an unclosed bracket
  // or text after it, user info and a space. Port 65536 is one past what 16 bits hold, and "12ab"
  // must not be read as 12.
  for (const char* text : {"127.0.0.1:3838", "https://127.0.0.1:3838", "http://", "http://:80",
                           "http://host:", "http://host:0", "http://host:65536", "http://host:12ab",
                           "http://host:80/path", "http://[::1", "http://[::1]x",
                           "http://user@host:1", "http://a b:1"}) {
    EXPECT_FALSE(rpc::parse_endpoint(text)) << text;
  }
}

}  // namespace
