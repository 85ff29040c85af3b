#include <gtest/gtest.h>

#include <string>

#include "rpc/base64.hpp"
#include "rpc/grpc_replies.hpp"
#include "rpc/grpc_timeout.hpp"
#include "rpc/grpc_web.hpp"
#include "rpc/http1_head.hpp"
#include "rpc/message_reader.hpp"
#include "rpc/percent_encoding.hpp"

namespace rpc {
namespace {

using namespace std::chrono_literals;

TEST(PercentEncoding, EscapesControlNonAsciiAndTheListedCharacters) {
  EXPECT_EQ(
      percent_encode_grpc_message("The provided client session ID is invalid or has expired."),
      "The%20provided%20client%20session%20ID%20is%20invalid%20or%20has%20expired.");
  EXPECT_EQ(percent_encode_grpc_message(" \"#%<>`?{}"), "%20%22%23%25%3C%3E%60%3F%7B%7D");
  EXPECT_EQ(percent_encode_grpc_message("a\nb\x7f\xc3\xa9"), "a%0Ab%7F%C3%A9");
  EXPECT_EQ(percent_encode_grpc_message("keep:/+=,;[]|~!$&'()*@^_-."),
            "keep:/+=,;[]|~!$&'()*@^_-.");
}

TEST(PercentEncoding, DecodesEscapesKeepsBrokenOnesAndUndoesTheEncoding) {
  // Broken escapes pass through unchanged instead of failing the whole text: in "%zz%41" the "%zz"
  // stays and the later %41 still becomes 'A'.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"100%25 sure", "100% sure"},
      {"%22quoted%22%0Anext", "\"quoted\"\nnext"},
      {"%C3%BC", "\xC3\xBC"},
      {"%c3%bc", "\xC3\xBC"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_grpc_message(in), out) << in;
  const std::string every_byte = [] {
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap after 255 and the loop would not end.
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    return bytes;
  }();
  EXPECT_EQ(percent_decode_grpc_message(percent_encode_grpc_message(every_byte)), every_byte);
}

TEST(GrpcTimeout, ParsesEveryUnitAndRefusesMalformedValues) {
  EXPECT_EQ(parse_grpc_timeout("2H"), 2h);
  EXPECT_EQ(parse_grpc_timeout("3M"), 3min);
  EXPECT_EQ(parse_grpc_timeout("1S"), 1s);
  EXPECT_EQ(parse_grpc_timeout("250m"), 250ms);
  EXPECT_EQ(parse_grpc_timeout("7u"), 7us);
  EXPECT_EQ(parse_grpc_timeout("99999999n"), 99999999ns);
  EXPECT_EQ(parse_grpc_timeout("0m"), 0ms);
  // 99999999 hours is about 3.6e20 ns, more than the roughly 9.2e18 a signed 64-bit count holds,
  // so the result is clamped to the maximum instead of wrapping.
  EXPECT_EQ(parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
  // Nine digits are one too many, and units are case-sensitive: "1S" is a second while "1s" is
  // refused.
  for (const char* bad : {"", "S", "10", "123456789S", "1s", "1 S", "-1S", "1.5S", "abcS"}) {
    EXPECT_EQ(parse_grpc_timeout(bad), std::nullopt) << bad;
  }
}

std::string decode_bytewise(std::string_view text, bool* ok) {
  Base64Decoder decoder;
  std::string out;
  *ok = true;
  // The && short-circuits, so after a refusal the decoder gets no more input and finish() is
  // skipped; out keeps what was decoded before.
  for (char c : text) *ok = *ok && decoder.feed(std::string_view(&c, 1), out);
  *ok = *ok && decoder.finish(out);
  return out;
}

TEST(Base64, RoundTripsAndDecodesOneCharacterAtATime) {
  for (std::string plain :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10 zz", 6)}) {
    bool ok = false;
    EXPECT_EQ(decode_bytewise(base64_encode(plain), &ok), plain);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(Base64, TakesPaddedPiecesBackToBackAndRefusesBrokenText) {
  bool ok = false;
  EXPECT_EQ(decode_bytewise(base64_encode("a") + base64_encode("bc") + base64_encode("def"), &ok),
            "abcdef");
  EXPECT_TRUE(ok);
  EXPECT_EQ(decode_bytewise("YWI", &ok), "ab");  // unpadded end
  EXPECT_TRUE(ok);
  for (const char* bad : {"Y", "YW=I", "Y===", "YW!=", "YWI=\n", "YQ=", "Y\xc3\xa9="}) {
    decode_bytewise(bad, &ok);
    EXPECT_FALSE(ok) << bad;
  }
}

struct ReaderOutcome {
  std::vector<std::string> messages;
  std::optional<Status> refusal;
};

ReaderOutcome read_bytewise(std::string_view body) {
  MessageReader reader;
  ReaderOutcome outcome;
  for (char c : body) {
    reader.feed(std::string_view(&c, 1));
    // One byte can complete a message, so the reader is drained after each; an empty optional
    // means it needs more input.
    while (auto item = reader.next()) {
      if (!*item) {
        outcome.refusal = item->error();
        return outcome;
      }
      outcome.messages.push_back(**item);
    }
  }
  outcome.refusal = reader.finish();
  return outcome;
}

// Builds the five-byte header, flag first and then the length in big-endian order: 4194305 gives
// 00 40 00 01.
std::string prefix(unsigned flag, std::uint32_t length) {
  return {static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(MessageReader, SplitsMessagesFedOneByteAtATime) {
  auto outcome = read_bytewise(frame_message("hello") + frame_message("") + frame_message("x"));
  EXPECT_EQ(outcome.messages, (std::vector<std::string>{"hello", "", "x"}));
  EXPECT_FALSE(outcome.refusal);
}

TEST(MessageReader, RefusesBadPrefixesAndTruncatedBodies) {
  struct Case {
    std::string body;
    StatusCode code;
    std::string message;
  } cases[] = {
      {prefix(0, 5).substr(0, 3), StatusCode::Internal, "Unexpected EOF decoding stream."},
      {prefix(0, 10) + "abc", StatusCode::Internal, "Unexpected EOF decoding stream."},
      {prefix(1, 0), StatusCode::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {prefix(2, 0), StatusCode::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and "
       "1), while sending request"},
      // Refused at the prefix: none of the message follows.
      {prefix(0, kMaxRequestMessageBytes + 1), StatusCode::OutOfRange,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& c : cases) {
    auto outcome = read_bytewise(c.body);
    // Stops here when nothing was refused, since the next lines dereference the optional.
    ASSERT_TRUE(outcome.refusal);
    EXPECT_EQ(outcome.refusal->code, c.code);
    EXPECT_EQ(outcome.refusal->message, c.message);
  }
}

TEST(MessageReader, TakesAMessageOfExactlyTheLimit) {
  MessageReader reader;
  // Together with the refused length of one byte more, this fixes the limit as inclusive.
  reader.feed(frame_message(std::string(kMaxRequestMessageBytes, 'z')));
  auto item = reader.next();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->size(), kMaxRequestMessageBytes);
  EXPECT_FALSE(reader.finish());
}

TEST(GrpcWebTrailerFrame, CarriesTheTrailersAfterFlag0x80AndTheirLength) {
  std::string frame = grpc_web_trailer_frame({{"grpc-status", "3"}, {"grpc-message", "bad%20id"}});
  std::string block = "grpc-status:3\r\ngrpc-message:bad%20id\r\n";
  // The explicit length 4 keeps the NULs. The block is 38 bytes long, so its size fits the last
  // length byte and the three before it are zero.
  EXPECT_EQ(frame, std::string("\x80\0\0\0", 4) + static_cast<char>(block.size()) + block);
}

TEST(Http1Head, FindsTheEndOfAHeadFedAByteAtATimeAndRefusesLineFeedsAlone) {
  using State = detail::HeadScan::State;
  struct Case {
    std::string bytes;
    State state;
    std::size_t length;
  } cases[] = {
      {"POST / HTTP/1.1\r\nhost: x\r\n\r\nbody\n", State::Complete, 28},
      {"POST / HTTP/1.1\r\nhost: x\r\n", State::Incomplete, 0},
      {"POST / HTTP/1.1\nhost: x\r\n\r\n", State::BareLineFeed, 0},
      {"POST / HTTP/1.1\r\nhost: x\r\n\n", State::BareLineFeed, 0},
      {"\n", State::BareLineFeed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::size_t scanned = 0;
    detail::HeadScan scan;
    for (std::size_t n = 1; n <= c.bytes.size(); ++n) {
      scan = detail::scan_head(std::string_view(c.bytes).substr(0, n), scanned);
      if (scan.state != State::Incomplete) break;
    }
    EXPECT_EQ(scan.state, c.state);
    EXPECT_EQ(scan.length, c.length);
  }
}

TEST(Http1Head, AbsoluteTargetsLoseTheirSchemeAndAuthority) {
  const std::pair<std::string, std::string> cases[] = {
      {"/rpc_test.Echo/Unary?x=1", "/rpc_test.Echo/Unary?x=1"},
      {"http://localhost:6015/rpc_test.Echo/Unary", "/rpc_test.Echo/Unary"},
      {"HTTPS://[::1]:6015/a?b", "/a?b"},
      {"http://localhost?q", "/?q"},
      {"http://localhost", "/"},
      {"*", "*"},
      {"ftp://host/a", "ftp://host/a"},
  };
  for (const auto& [target, origin] : cases)
    EXPECT_EQ(detail::origin_form(target), origin) << target;
}

}  // namespace
}  // namespace rpc
