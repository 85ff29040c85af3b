/*
 * Tests how a db_path given by a caller is turned into a folder below the data directory, and how
 * long input is shortened before it is echoed in an error. Two parameterized suites cover the
 * refused and the accepted forms, and together they mark the edges of each rule. Nothing is opened
 * or created here; the results are compared as paths.
 */
#include "db/path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/quote.hpp"

namespace {

const std::filesystem::path kDataDir = "/data/ondara_db";

class RefusedDbPath : public testing::TestWithParam<std::string> {};

TEST_P(RefusedDbPath, IsInvalidArgument) {
  const auto dir = db::store_directory(kDataDir, GetParam());
  ASSERT_FALSE(dir.has_value()) << *dir;
  EXPECT_EQ(dir.error().kind, db::StoreError::Kind::RefusedPath);
  EXPECT_TRUE(dir.error().text.starts_with("Invalid db_path ")) << dir.error().text;
}

// Both separators count, and a reserved name is refused in any position, as in LOCK/x and S/LOCK.
// Numbered names match with any count of digits, so S/7.log is refused like 000003.log. The
// explicit length 3 keeps the zero byte inside the string.
INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedDbPath,
    testing::Values("/etc", "\\etc", "//server/share", "\\\\server\\share", "\\\\?\\C:\\x",
                    "\\\\.\\pipe", "C:", "c:\\x", "C:x", "z:/x", "..", "../x", "..\\x", "a/../b",
                    "a\\..\\b", "a/..", "./..", "a/b/..", std::string("a\0b", 3),
                    std::string("..\0", 3), "LOCK", "CURRENT", "LOG", "LOG.old", "MANIFEST-000002",
                    "000003.log", "000005.ldb", "000005.sst", "000004.dbtmp", "./LOCK", "LOCK/x",
                    "S/LOCK", "S\\CURRENT", "S/LOG", "a/b/LOG.old", "S/MANIFEST-000001",
                    "S/MANIFEST-1", "S/7.log", "S/000009.ldb/x", "S/1.sst", "S/12.dbtmp"));

struct Accepted {
  std::string db_path;
  std::filesystem::path dir;

  // The quotes keep the empty path visible in the test output.
  friend void PrintTo(const Accepted& a, std::ostream* out) { *out << '"' << a.db_path << '"'; }
};

class AcceptedDbPath : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedDbPath, NamesADirectoryBelowTheDataDirectory) {
  const auto dir = db::store_directory(kDataDir, GetParam().db_path);
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  EXPECT_EQ(*dir, GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(Paths, AcceptedDbPath,
                         testing::Values(Accepted{"autostart.db", kDataDir / "autostart.db"},
                                         Accepted{"hid_filters_v2", kDataDir / "hid_filters_v2"},
                                         Accepted{"a/b", kDataDir / "a" / "b"},
                                         Accepted{"a\\b", kDataDir / "a" / "b"},
                                         Accepted{"a/./b//c\\", kDataDir / "a" / "b" / "c"},
                                         Accepted{"...", kDataDir / "..."},
                                         Accepted{"a..b", kDataDir / "a..b"},
                                         Accepted{"1:x", kDataDir / "1:x"}, Accepted{"", kDataDir},
                                         Accepted{".", kDataDir}, Accepted{"./.", kDataDir},
                                         Accepted{"history.log", kDataDir / "history.log"},
                                         Accepted{"S/x.ldb", kDataDir / "S" / "x.ldb"},
                                         Accepted{"backup.sst", kDataDir / "backup.sst"},
                                         Accepted{"S/MANIFEST-", kDataDir / "S" / "MANIFEST-"},
                                         Accepted{"MANIFEST-1a", kDataDir / "MANIFEST-1a"},
                                         Accepted{"S/.log", kDataDir / "S" / ".log"},
                                         Accepted{"1.log.bak", kDataDir / "1.log.bak"},
                                         Accepted{"S/lock", kDataDir / "S" / "lock"},
                                         Accepted{"LOG.older", kDataDir / "LOG.older"},
                                         Accepted{"x.dbtmp", kDataDir / "x.dbtmp"}));

// The limit is 256 bytes of input, and the three dots come on top. With 254 letters the two-byte
// character ends exactly at byte 256 and is kept; with 255 it would straddle the limit, so it is
// dropped whole and 255 bytes remain.
TEST(EchoBound, KeepsShortInputAndCutsLongInputAtACharacterBoundary) {
  const std::string two_byte = "\u00e9";
  const struct {
    std::string input;
    std::string echoed;
  } cases[] = {
      {"", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "..."},
      {std::string(8000, 'a'), std::string(256, 'a') + "..."},
      // 255 bytes, then a character whose second byte would be the 257th.
      {std::string(255, 'a') + two_byte + "b", std::string(255, 'a') + "..."},
      {std::string(254, 'a') + two_byte + "b", std::string(254, 'a') + two_byte + "..."},
  };
  for (const auto& c : cases) {
    // Traces the length, since the inputs run to 8000 bytes.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(runtime::echo_bound(c.input), c.echoed);
  }
}

// The three inputs are refused as rooted, for their parent component and for their drive. In the
// second, the offending part lies far beyond the echoed bytes. The bound of 2200 leaves room for
// more than eight bytes of text for each of the 256 echoed, yet is well below the 8000 given.
TEST(EchoBound, ARefusedPathIsEchoedOnlyInPart) {
  for (const auto& db_path : {"/" + std::string(8000, 'a'), std::string(8000, '\x01') + "/..",
                              "C:" + std::string(8000, 'x')}) {
    const auto dir = db::store_directory(kDataDir, db_path);
    ASSERT_FALSE(dir.has_value());
    EXPECT_LT(dir.error().text.size(), 2200u) << dir.error().text.substr(0, 100);
  }
}

}  // namespace
