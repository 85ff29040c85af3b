#include <gtest/gtest.h>

#include <string>

#include "runtime/quote.hpp"

namespace runtime {
namespace {

TEST(Quote, EscapesLikeADebugForm) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows", "\"C:\\\\Windows\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07" "esc\x1b" "del\x7f", "\"bell\\u{7}esc\\u{1b}del\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", "\"nbsp\\u{a0}zwsp\\u{200b}\""},
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace runtime
