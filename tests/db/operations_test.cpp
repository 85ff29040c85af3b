/*
 * Tests the results of the store operations when nothing is damaged: order of listings,
 * replacement, removal, batches, creation on first use, and the errors for paths that cannot be
 * used. Each call goes through the fixture's run, which drives the asynchronous operation to its
 * end, and value_of takes the result out. Two kinds of error are kept apart: RefusedPath for a
 * path turned down by its form, and Engine for one that is accepted but cannot be opened.
 */
#include "db/operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace {

using Strings = std::vector<std::string>;

using Operations = StoreTest;

// The items go in out of order. As unsigned bytes 0xFF sorts last; as signed chars it would come
// first. A key sorts before its own extensions, so "a" precedes "a\0", whose explicit length 2
// keeps the zero byte, and both precede "ab".
TEST_F(Operations, ListKeysInUnsignedByteOrderAndValuesInTheSameOrder) {
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"b", "vb"},
                                                        {"ab", "vab"},
                                                        {"a", "va"},
                                                        {"\xFF", "vff"},
                                                        {std::string("a\0", 2), "va0"}}) {
    ASSERT_TRUE(run(db::insert_item(data_dir_, "order", key, value)).has_value());
  }
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "order"))),
            (Strings{"a", std::string("a\0", 2), "ab", "b", "\xFF"}));
  EXPECT_EQ(value_of(run(db::get_all_values(data_dir_, "order"))),
            (Strings{"va", "va0", "vab", "vb", "vff"}));
}

TEST_F(Operations, InsertReplacesAndAbsentKeysGiveNone) {
  ASSERT_TRUE(run(db::insert_item(data_dir_, "items", "k", "first")).has_value());
  ASSERT_TRUE(run(db::insert_item(data_dir_, "items", "k", "second")).has_value());
  ASSERT_TRUE(run(db::insert_item(data_dir_, "items", "empty", "")).has_value());
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "items", "k"))),
            std::optional<std::string>("second"));
  // A stored empty value must come back as an empty string, distinct from the none of a key that
  // was never stored.
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "items", "empty"))),
            std::optional<std::string>(""));
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "items", "never"))), std::optional<std::string>());

  // Removal hands back the value it removed. An absent key is not an error but gives none, as does
  // a second removal of the same key.
  EXPECT_EQ(value_of(run(db::remove_item(data_dir_, "items", "never"))),
            std::optional<std::string>());
  EXPECT_EQ(value_of(run(db::remove_item(data_dir_, "items", "k"))),
            std::optional<std::string>("second"));
  EXPECT_EQ(value_of(run(db::remove_item(data_dir_, "items", "k"))), std::optional<std::string>());
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "items"))), Strings{"empty"});
}

// The count is of pairs given, not of distinct keys: x appears twice, so the result is 3 while two
// keys are added. The later pair wins, leaving x as "3", and "kept" from before the batch stays.
// The mixed separators all name the one folder a/b/c.
TEST_F(Operations, BatchStoresInListOrderAndNeverRemoves) {
  ASSERT_TRUE(run(db::insert_item(data_dir_, "a\\b/c", "kept", "old")).has_value());
  EXPECT_EQ(
      value_of(run(db::insert_batch(data_dir_, "a\\b/c", {{"x", "1"}, {"y", "2"}, {"x", "3"}}))),
      3u);
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "a/b/c"))), (Strings{"kept", "x", "y"}));
  EXPECT_EQ(value_of(run(db::get_all_values(data_dir_, "a/b\\c"))), (Strings{"old", "3", "2"}));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir_ / "a" / "b" / "c"));
}

// Reading is enough to create a store, and so is a batch with no items. Each name is used here for
// the first time, and the CURRENT file shows that a store was really made.
TEST_F(Operations, FirstUseOfAStoreCreatesItEmpty) {
  EXPECT_EQ(value_of(run(db::insert_batch(data_dir_, "batch", {}))), 0u);
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "batch"))), Strings{});
  EXPECT_EQ(value_of(run(db::get_all_values(data_dir_, "listed/first"))), Strings{});
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "got", "k"))), std::optional<std::string>());
  for (const auto* name : {"batch", "listed/first", "got"}) {
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / name / "CURRENT")) << name;
  }
}

// These three paths are well formed and all name the data directory itself, so the refusal comes
// from the engine and not from the path check.
TEST_F(Operations, TheDataDirectoryItselfIsHeldByTheRootStore) {
  for (const auto* db_path : {"", ".", "./."}) {
    SCOPED_TRACE(db_path);
    const auto inserted = run(db::insert_item(data_dir_, db_path, "k", "v"));
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, db::StoreError::Kind::Engine);
    EXPECT_TRUE(inserted.error().text.starts_with("Database error: ")) << inserted.error().text;
    const auto keys = run(db::get_all_keys(data_dir_, db_path));
    ASSERT_FALSE(keys.has_value());
    EXPECT_TRUE(keys.error().text.starts_with("Database error: ")) << keys.error().text;
  }
}

// Every file and folder below `dir`.
std::vector<std::filesystem::path> tree_of(const std::filesystem::path& dir) {
  // Directory iteration has no fixed order, so the entries are sorted to make two snapshots
  // comparable.
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(Operations, RefusedPathsAreInvalidArgumentAndCreateNothing) {
  // Taken from base_ and not from data_dir_, so that a folder made outside the data directory, by
  // ../escape or the absolute path, would show up as well.
  const auto before = tree_of(base_);
  const std::vector<std::string> refused = {(base_ / "absolute").string(),
                                            "\\rooted",
                                            "C:\\drive",
                                            "c:relative",
                                            "../escape",
                                            "a/../../escape",
                                            "a\\..\\b",
                                            "LOCK",
                                            "MANIFEST-000001",
                                            "000003.log"};
  for (const auto& db_path : refused) {
    SCOPED_TRACE(db_path);
    const auto expect_refused = [](const db::StoreError& status) {
      EXPECT_EQ(status.kind, db::StoreError::Kind::RefusedPath);
      EXPECT_FALSE(status.text.empty());
    };
    expect_refused(run(db::insert_item(data_dir_, db_path, "k", "v")).error());
    expect_refused(run(db::get_item(data_dir_, db_path, "k")).error());
    expect_refused(run(db::remove_item(data_dir_, db_path, "k")).error());
    // The batch is empty, yet the path is still refused: the path is checked even when there is
    // nothing to store.
    expect_refused(run(db::insert_batch(data_dir_, db_path, {})).error());
    expect_refused(run(db::get_all_keys(data_dir_, db_path)).error());
    expect_refused(run(db::get_all_values(data_dir_, db_path)).error());
  }
  EXPECT_EQ(tree_of(base_), before);
}

TEST_F(Operations, AStoreThatCannotBeMadeEchoesItsPathOnlyInPart) {
  // A name too long for the file system, and a path too long for it.
  for (const auto& db_path : {std::string(8000, 'a'), [] {
                                std::string nested;
                                // 4000 rounds give 8000 bytes, past Linux's limit of 4096 for a
                                // whole path, though each component is a single letter. The other
                                // input is one component of 8000 bytes, past the usual limit of
                                // 255.
                                for (int i = 0; i < 4000; ++i) nested += "x/";
                                return nested;
                              }()}) {
    const auto inserted = run(db::insert_item(data_dir_, db_path, "k", "v"));
    ASSERT_FALSE(inserted.has_value());
    const auto& text = inserted.error().text;
    EXPECT_TRUE(text.starts_with("Database error: IO error: " + data_dir_.string() + "/" +
                                 db_path.substr(0, 256) + "..."))
        << text.substr(0, 400);
    // The expected start takes 286 bytes besides the data directory: 26 of prefix, the slash, 256
    // of path and the three dots. That leaves 113 for the system's reason, far too few to repeat
    // the whole path.
    EXPECT_LT(text.size(), data_dir_.string().size() + 400) << text.substr(0, 400);
  }
}

}  // namespace
