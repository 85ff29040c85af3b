/*
 * Parses the words and values of script lines into numbers, statuses, bytes and name=value
 * settings. The splitters return views into the text they are given, so that text must outlive
 * their results. The parsers accept a word only as a whole and otherwise return a message that
 * quotes it, ready to be shown to the script's writer.
 */
#include "script_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace companions {
namespace {

// Ordered by numeric value, since parse_status_code() uses the index as the gRPC code: "NOT_FOUND"
// is at index 5.
constexpr std::array<std::string_view, 17> kStatusNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Only `word` is converted to upper case, so `name` must already be in upper case.
bool same_name(std::string_view word, std::string_view name) {
  return std::ranges::equal(
      word, name, [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A `max_words` of 0 means no limit. Otherwise the last word takes the rest of the text with its
// inner blanks: "5 device is gone" with a limit of 2 gives "5" and "device is gone".
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size()) break;
    if (max_words != 0 && words.size() + 1 == max_words) {
      auto rest = text.substr(at);
      while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
      words.push_back(rest);
      break;
    }
    auto end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// from_chars stops at the first character that doesn't fit, so the check of `end` is what refuses
// "12x". Signs, leading blanks and values too large for 64 bits are refused as well.
std::expected<std::uint64_t, std::string> parse_uint(std::string_view word, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc{} || end != word.data() + word.size() || value > max) {
    return std::unexpected(fmt::format("'{}' is not a whole number from 0 to {}", word, max));
  }
  return value;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view word, std::uint64_t max) {
  auto digits = word;
  int base = 10;
  // The prefix is removed by hand because from_chars doesn't take it: "0x1F" gives 31. A leading
  // zero alone changes nothing, so "010" is ten, and a bare "0x" fails for lack of digits.
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
      value > max) {
    return std::unexpected(fmt::format("'{}' is not a whole number from 0 to {:#x}", word, max));
  }
  return value;
}

// Takes a leading '-' but no '+', and both limits are included in the range.
std::expected<std::int64_t, std::string> parse_int(std::string_view word, std::int64_t min,
                                                   std::int64_t max) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc{} || end != word.data() + word.size() || value < min ||
      value > max) {
    return std::unexpected(fmt::format("'{}' is not a whole number from {} to {}", word, min, max));
  }
  return value;
}

std::expected<float, std::string> parse_float(std::string_view word) {
  float value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc{} || end != word.data() + word.size()) {
    return std::unexpected(fmt::format("'{}' is not a number", word));
  }
  return value;
}

// Names match in either case and are tried first; then a decimal number from 0 to 16 is taken, so
// "not_found" and "5" give the same code.
std::expected<grpc::StatusCode, std::string> parse_status_code(std::string_view word) {
  for (std::size_t code = 0; code < kStatusNames.size(); ++code) {
    if (same_name(word, kStatusNames[code])) return static_cast<grpc::StatusCode>(code);
  }
  auto number = parse_uint(word, kStatusNames.size() - 1);
  if (!number) return std::unexpected(fmt::format("'{}' is not a gRPC status code", word));
  return static_cast<grpc::StatusCode>(*number);
}

// The message is all the text after the code, so it needs no quotes; without one it is empty.
std::expected<grpc::Status, std::string> parse_failure(std::string_view text) {
  auto words = split_words(text, 2);
  if (words.empty()) return std::unexpected(std::string("a status code is missing"));
  auto code = parse_status_code(words[0]);
  if (!code) return std::unexpected(code.error());
  if (*code == grpc::StatusCode::OK) {
    return std::unexpected(std::string("a failure needs a status code other than OK"));
  }
  return grpc::Status(*code, words.size() > 1 ? std::string(words[1]) : std::string());
}

// Blanks are dropped before pairing, so they may stand anywhere: "0a 7f" and "0 a7f" both give the
// bytes 10 and 127. Text without digits gives an empty string, not an error.
std::expected<std::string, std::string> parse_hex_bytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (!is_blank(c)) digits.push_back(c);
  }
  if (digits.size() % 2 != 0) {
    return std::unexpected(fmt::format("'{}' is not a whole number of hexadecimal bytes", text));
  }
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = hex_digit(digits[i]);
    int low = hex_digit(digits[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(fmt::format("'{}' is not hexadecimal", digits.substr(i, 2)));
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Walks the text once, with `at` on the start of the next setting: `a=1 b="x y"` gives a with 1
// and b with x y. An unquoted value may be empty or hold further '=' signs.
std::expected<std::vector<Setting>, std::string> split_settings(std::string_view text) {
  std::vector<Setting> settings;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size()) break;
    auto equals = text.find('=', at);
    auto word_end = at;
    while (word_end < text.size() && !is_blank(text[word_end])) ++word_end;
    // An '=' found past the end of this word belongs to a later one: in "a b=1" the word "a" is
    // refused and doesn't borrow it. An '=' at the start would leave the name empty.
    if (equals == std::string_view::npos || equals >= word_end || equals == at) {
      return std::unexpected(
          fmt::format("'{}' is not a name=value setting", text.substr(at, word_end - at)));
    }
    Setting setting{text.substr(at, equals - at), {}, false};
    at = equals + 1;
    if (at < text.size() && text[at] == '"') {
      // The next quote ends the value, as there is no escape for a quote inside it.
      auto close = text.find('"', at + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(fmt::format("the value of '{}' has no closing quote", setting.name));
      }
      setting.value = text.substr(at + 1, close - at - 1);
      // Lets a caller tell `a=""` from `a=`, whose values are both empty.
      setting.quoted = true;
      at = close + 1;
      if (at < text.size() && !is_blank(text[at])) {
        return std::unexpected(
            fmt::format("the quoted value of '{}' runs into the next word", setting.name));
      }
    } else {
      auto end = at;
      while (end < text.size() && !is_blank(text[end])) ++end;
      setting.value = text.substr(at, end - at);
      at = end;
    }
    settings.push_back(setting);
  }
  return settings;
}

}  // namespace companions
