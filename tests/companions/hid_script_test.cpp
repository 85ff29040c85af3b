/*
 * Pins down the rules for the texts a script's values may hold: how a line of settings splits,
 * which numbers fit a limit, and how the end of a stream is written. The parsers return a result
 * that tests false when they refuse a text, so each test pairs accepted texts with a loop of texts
 * that must be refused. The tests share no state.
 */
#include <gtest/gtest.h>

#include "script_values.hpp"
#include "timeline.hpp"

namespace companions {
namespace {

TEST(HidScriptValues, SettingsSplitAtBlanksOutsideQuotes) {
  auto settings = split_settings(R"( id=0x10  product="Two Words" empty= path=\\?\a#b )");
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_EQ(settings->size(), 4u);
  EXPECT_EQ((*settings)[0].name, "id");
  EXPECT_EQ((*settings)[0].value, "0x10");
  EXPECT_FALSE((*settings)[0].quoted);
  EXPECT_EQ((*settings)[1].value, "Two Words");
  EXPECT_TRUE((*settings)[1].quoted);
  EXPECT_EQ((*settings)[2].value, "");
  EXPECT_EQ((*settings)[3].value, R"(\\?\a#b)");
  // In turn: no equals sign, no name, a quote left open, text right behind a closing quote, and a
  // stray word after a good setting, which spoils the whole line.
  for (std::string_view bad : {"id", "=5", "a=\"open", "a=\"x\"y", "a=1 b"}) {
    EXPECT_FALSE(split_settings(bad)) << bad;
  }
}

TEST(HidScriptValues, NumbersInEitherBaseAndSignedNumbers) {
  EXPECT_EQ(parse_number("0x1A2B", UINT32_MAX), 0x1A2Bu);
  EXPECT_EQ(parse_number("6699", UINT32_MAX), 6699u);
  EXPECT_EQ(parse_number("0xff", 0xFF), 0xFFu);
  // With the limit at 0xFF, "0x100" is 256 and one too large; "1 " shows that blanks are not
  // trimmed.
  for (std::string_view bad : {"0x", "0x1g", "0x100", "-1", "", "1 "}) {
    EXPECT_FALSE(parse_number(bad, 0xFF)) << bad;
  }
  EXPECT_EQ(parse_int("-1", INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(parse_int("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_FALSE(parse_int("2147483648", INT32_MIN, INT32_MAX));
  EXPECT_FALSE(parse_int("+1", INT32_MIN, INT32_MAX));
}

TEST(HidScriptValues, StreamEndsByCountOrTimeWithAnOptionalFailure) {
  auto by_count = parse_stream_end("3");
  ASSERT_TRUE(by_count);
  EXPECT_EQ(by_count->after_items, 3u);
  EXPECT_FALSE(by_count->after_time);
  EXPECT_TRUE(by_count->status.ok());
  auto by_time = parse_stream_end("250ms unavailable going away");
  ASSERT_TRUE(by_time);
  EXPECT_EQ(by_time->after_time, std::chrono::milliseconds(250));
  EXPECT_FALSE(by_time->after_items);
  EXPECT_EQ(by_time->status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(by_time->status.error_message(), "going away");
  // A time needs the unit ms, and a status after the count must be a known failure, so "3 OK" is
  // refused.
  for (std::string_view bad : {"", "ms", "3s", "3 OK", "3 LOUD"}) {
    EXPECT_FALSE(parse_stream_end(bad)) << bad;
  }
}

}  // namespace
}  // namespace companions
