/*
 * Checks a script's way from text to handlers: parse_script makes entries of key, value and line
 * number, and apply_script gives each value to the handler stored under its key. Both report
 * trouble as a text that names the line. The smaller parsers for words, numbers, statuses and
 * bytes are tested on plain strings, without a script around them.
 */
#include "script.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "script_values.hpp"

namespace companions {
namespace {

TEST(CompanionScriptParse, SkipsCommentsAndBlankLinesAndKeepsBlocksVerbatim) {
  auto script = parse_script(
      "# a comment\r\n"
      "\n"
      "  interval_ms   20  \r\n"
      "json <<END\n"
      "{\"a\": \"b\\\"c\",\n"
      "  # not a comment\n"
      "END\n"
      "no_screens\n");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->size(), 3u);
  EXPECT_EQ((*script)[0].key, "interval_ms");
  EXPECT_EQ((*script)[0].value, "20");
  // Comments and blank lines produce no entry but still count, so the number matches what an
  // editor shows.
  EXPECT_EQ((*script)[0].line, 3);
  EXPECT_EQ((*script)[1].key, "json");
  // Inside a block the indentation and the # survive; the line break before END belongs to the
  // marker and is dropped.
  EXPECT_EQ((*script)[1].value, "{\"a\": \"b\\\"c\",\n  # not a comment");
  EXPECT_EQ((*script)[2].key, "no_screens");
  EXPECT_EQ((*script)[2].value, "");
  EXPECT_EQ((*script)[2].line, 8);
}

TEST(CompanionScriptParse, RefusesABlockThatIsNeverClosed) {
  auto script = parse_script("interval_ms 5\njson <<EOF\n{}\n");
  ASSERT_FALSE(script);
  // The line reported is the one that opens the block, not the end of the text where the search
  // gave up.
  EXPECT_EQ(script.error(), "line 2: block 'EOF' is never closed");
}

TEST(CompanionScriptApply, NamesTheLineAndKeyOfAnUnknownOrRefusedEntry) {
  KeyHandlers keys;
  keys["good"] = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  keys["picky"] = [](const std::string& value) -> std::expected<void, std::string> {
    return std::unexpected("refused '" + value + "'");
  };
  auto unknown = apply_script(*parse_script("good\nbad 1\n"), keys);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "line 2: unknown key 'bad' (known keys: good, picky)");
  auto refused = apply_script(*parse_script("good\n\npicky x y\n"), keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "line 3: picky: refused 'x y'");
}

TEST(CompanionScriptValues, SplitWordsKeepsTheRestInTheLastWord) {
  EXPECT_EQ(split_words("  a\tb  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  // With a limit of 2 the second word takes the rest, inner double blank included; the blank at
  // the end is still trimmed.
  EXPECT_EQ(split_words("8 too  busy now ", 2),
            (std::vector<std::string_view>{"8", "too  busy now"}));
  EXPECT_TRUE(split_words("   ").empty());
}

TEST(CompanionScriptValues, NumbersAndStatusCodes) {
  EXPECT_EQ(parse_uint("255", 255), 255u);
  EXPECT_FALSE(parse_uint("256", 255));
  EXPECT_FALSE(parse_uint("-1", 255));
  EXPECT_FALSE(parse_uint("12ms", 1000));
  EXPECT_FALSE(parse_uint("", 1000));
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  EXPECT_EQ(*parse_float("-inf"), -std::numeric_limits<float>::infinity());
  EXPECT_FALSE(parse_float("0.5x"));
  EXPECT_EQ(parse_status_code("unavailable"), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(parse_status_code("13"), grpc::StatusCode::INTERNAL);
  // gRPC's codes end at 16, which makes 17 the first number without a meaning.
  EXPECT_FALSE(parse_status_code("17"));
  EXPECT_FALSE(parse_status_code("BROKEN"));
  auto failure = parse_failure("RESOURCE_EXHAUSTED too busy");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(failure->error_message(), "too busy");
  EXPECT_FALSE(parse_failure("OK"));
  EXPECT_FALSE(parse_failure(""));
}

TEST(CompanionScriptValues, HexBytes) {
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  EXPECT_EQ(parse_hex_bytes("0a FF 00"), std::string("\x0a\xff\x00", 3));
  EXPECT_EQ(parse_hex_bytes("0aff"), std::string("\x0a\xff", 2));
  EXPECT_EQ(parse_hex_bytes(""), std::string());
  EXPECT_FALSE(parse_hex_bytes("0a f"));
  EXPECT_FALSE(parse_hex_bytes("zz"));
}

}  // namespace
}  // namespace companions
