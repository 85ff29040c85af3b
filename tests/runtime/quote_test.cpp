#include "runtime/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runtime {
namespace {

TEST(Quote, EscapesLikeADebugForm) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // A literal is split after a hex escape when the next letter is itself a hex digit, since \x
  // takes in every hex digit that follows. The text with an embedded NUL needs its explicit
  // length, 3 + 1 + 3 = 7, or it would end at the NUL. Bytes that are not valid UTF-8 turn into
  // replacement characters: one for the stray byte, two for the sequence cut after two bytes.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows", "\"C:\\\\Windows\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07"
       "esc\x1b"
       "del\x7f",
       "\"bell\\u{7}esc\\u{1b}del\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", "\"nbsp\\u{a0}zwsp\\u{200b}\""},
      {"bad\xff"
       "byte",
       "\"bad\xef\xbf\xbd"
       "byte\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

TEST(Quote, EscapesCombiningMarksAndWhatIsNotPrintableByTheUnicodeProperties) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // In the rows with a mark, the base letter stays and only the mark after it is escaped.
  const Case cases[] = {
      // Combining marks: nonspacing (also outside the common blocks), spacing, enclosing.
      {"a\xcc\x81", "\"a\\u{301}\""},
      {"\xd8\xa8\xd9\x8b", "\"\xd8\xa8\\u{64b}\""},
      {"\xe0\xa4\x95\xe0\xa4\x83", "\"\xe0\xa4\x95\\u{903}\""},
      {"o\xe2\x83\x9d", "\"o\\u{20dd}\""},
      // Unassigned, private use, separators, format characters.
      {"\xcd\xb8", "\"\\u{378}\""},
      {"\xf0\xaf\xbf\xbf", "\"\\u{2ffff}\""},
      {"\xee\x80\x80", "\"\\u{e000}\""},
      {"\xe2\x80\xa9\xe3\x80\x80", "\"\\u{2029}\\u{3000}\""},
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},
      // Letters and symbols of any script stay as they are.
      {"\xc3\xb1 \xe3\x81\x82 \xe0\xa4\x95 \xd8\xa8 \xf0\x9f\x98\x80",
       "\"\xc3\xb1 \xe3\x81\x82 \xe0\xa4\x95 \xd8\xa8 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace runtime
