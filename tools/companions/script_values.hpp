#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace companions {

// The blank-separated words of `text`; with `max_words` set, the last word is
// the whole rest of the text (so a trailing message may hold blanks).
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words = 0);

// A whole decimal number from 0 to `max`; fails with a message naming the word.
std::expected<std::uint64_t, std::string> parse_uint(std::string_view word, std::uint64_t max);

// A whole number from 0 to `max`, decimal or hexadecimal after "0x".
std::expected<std::uint64_t, std::string> parse_number(std::string_view word, std::uint64_t max);

// A whole decimal number from `min` to `max`, with an optional leading minus.
std::expected<std::int64_t, std::string> parse_int(std::string_view word, std::int64_t min,
                                                   std::int64_t max);

// A single-precision number; "nan", "inf" and "-inf" are taken too.
std::expected<float, std::string> parse_float(std::string_view word);

// A gRPC status code by name (any case, "UNAVAILABLE") or number (0 to 16).
std::expected<grpc::StatusCode, std::string> parse_status_code(std::string_view word);

// "CODE [message]" as a status that is not OK.
std::expected<grpc::Status, std::string> parse_failure(std::string_view text);

// Bytes written as two hexadecimal digits each, blank-separated or not.
std::expected<std::string, std::string> parse_hex_bytes(std::string_view text);

// One `name=value` word; a quoted value may hold blanks.
struct Setting {
  std::string_view name;
  std::string_view value;
  bool quoted = false;
};

// The blank-separated `name=value` words of `text`. A value in double quotes
// runs to the next double quote. Fails on a word without "=" or an unclosed quote.
std::expected<std::vector<Setting>, std::string> split_settings(std::string_view text);

}  // namespace companions
