/*
 * Tests how the stores behave when something goes wrong: concurrent use, a lock held by another
 * process, an aborted caller, failing syncs and damaged files. Faults come from outside the
 * operations: a replaced fdatasync, a separate probe program, a blocked thread pool, and edits to
 * the store's files between operations. These edits rely on each operation opening the store
 * afresh and closing it again, so the next one meets the changed files. The sync switch is shared
 * by the whole process and has to be off again before a test ends.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/store_files.hpp"
#include "db/operations.hpp"
#include "db/store.hpp"
#include "runtime/task.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// While set, syncing a store's write-ahead log fails as a failing disk would.
std::atomic<bool> fail_log_syncs{false};

// Finds the file behind a descriptor through its /proc link. readlink adds no terminating zero, so
// the view is built from the returned length. A failure gives -1, which the n > 4 test turns into
// false before the cast to an unsigned size.
bool is_write_ahead_log(int fd) {
  char target[4096];
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const auto n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 4 && std::string_view(target, static_cast<std::size_t>(n)).ends_with(".log");
}

}  // namespace

// Takes the place of the C library's fdatasync for the whole test process.
extern "C" int fdatasync(int fd) {
  // The flag is tested first, so syncs cost no link lookup while it is off. Table and manifest
  // files still sync while it is on, which confines the failure to the log.
  if (fail_log_syncs && is_write_ahead_log(fd)) {
    errno = EIO;
    return -1;
  }
  using Sync = int (*)(int);
  // RTLD_NEXT looks past this definition to the C library's; a plain call by name would come back
  // here and recurse without end. The static is set once, even when several threads sync first.
  static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace {

using StoreFaults = StoreTest;

// Waits up to a generous limit for `condition`.
using test_support::eventually;

std::string probe_command(const std::string& arguments) {
  return std::string(STORE_LOCK_PROBE) + " " + arguments;
}

// The exit code of the probe trying to open `dir` from another process.
int probe_try(const std::filesystem::path& dir) {
  // The shell command's result is a wait status, not an exit code, so it has to be unpacked. A
  // probe that was killed gives -1, which matches neither of the codes the tests expect.
  const int status = std::system(probe_command("try '" + dir.string() + "' >/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StoreFaults, ConcurrentOperationsOnOneStoreTakeTurns) {
  constexpr int kWriters = 24;
  auto all = run([&]() -> runtime::Task<std::vector<bool>> {
    std::vector<runtime::JoinHandle<std::expected<void, db::StoreError>>> writers;
    for (int i = 0; i < kWriters; ++i) {
      // Spawned without being awaited, so all the writers are under way before the first join and
      // compete for the same store.
      writers.push_back(runtime::spawn(
          db::insert_item(data_dir_, "shared", "key" + std::to_string(i), std::to_string(i))));
    }
    // The listing may run between any two writers, so the number of keys it sees is not fixed; its
    // success alone is checked.
    auto listing = runtime::spawn(db::get_all_keys(data_dir_, "shared"));
    std::vector<bool> ok;
    for (auto& writer : writers) {
      auto joined = co_await writer.join();
      // The outer result tells whether the task itself ended normally, the inner one whether the
      // insertion succeeded; both are needed.
      ok.push_back(joined.has_value() && joined->has_value());
    }
    auto listed = co_await listing.join();
    ok.push_back(listed.has_value() && listed->has_value());
    co_return ok;
  }());
  // 24 writers and one listing give 25 results, and the listing afterwards must find all 24 keys,
  // so no write was lost.
  EXPECT_EQ(all, std::vector<bool>(kWriters + 1, true));
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "shared"))).size(),
            static_cast<std::size_t>(kWriters));
}

TEST_F(StoreFaults, AnotherProcessCannotOpenAStoreThatAnOperationHolds) {
  const auto dir = data_dir_ / "held";
  {
    // The store stays open until the end of this block. The probe's exit code is 3 while it is
    // held and 0 once the block has closed it.
    auto store = run(db::open_store(data_dir_, "held"));
    ASSERT_TRUE(store.has_value()) << store.error().text;
    EXPECT_EQ(probe_try(dir), 3);
  }
  EXPECT_EQ(probe_try(dir), 0);
}

TEST_F(StoreFaults, AStoreThatAnotherProcessHoldsFailsInsteadOfWaiting) {
  const auto ready = base_ / "ready";
  // Opened for writing, so the probe's standard input is a pipe that stays open until pclose.
  FILE* holder =
      popen(probe_command("hold '" + (data_dir_ / "theirs").string() + "' '" + ready.string() + "'")
                .c_str(),
            "w");
  ASSERT_NE(holder, nullptr);
  // Waiting for the ready file keeps the insertion below from running before the probe has the
  // store.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));

  const auto inserted = run(db::insert_item(data_dir_, "theirs", "k", "v"));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().kind, db::StoreError::Kind::Engine);
  EXPECT_TRUE(inserted.error().text.starts_with("Database error: ")) << inserted.error().text;
  EXPECT_FALSE(run(db::get_all_keys(data_dir_, "theirs")).has_value());

  // pclose closes the pipe and waits for the probe to end, so the lock is gone before the last
  // insertion tries the same store.
  EXPECT_EQ(pclose(holder), 0);
  EXPECT_TRUE(run(db::insert_item(data_dir_, "theirs", "k", "v")).has_value());
}

TEST_F(StoreFaults, AnAbortedCallerStillHasItsValueStored) {
  // Keep every blocking-pool thread busy so the insertion's work is still
  // waiting on the pool when its caller is aborted.
  std::promise<void> open_gate;
  // Each blocked job keeps its own copy of the shared future. If an ASSERT leaves the test early,
  // destroying the promise also makes the future ready, so the pool's threads are released.
  std::shared_future<void> gate = open_gate.get_future().share();
  for (int i = 0; i < 64; ++i) {
    boost::asio::post(runtime_.blocking_pool(), [gate] { gate.wait(); });
  }

  auto insertion =
      runtime::spawn(runtime_.executor(), db::insert_item(data_dir_, "aborted", "k", "v"));
  // The engine's lock file exists once the insertion has its turn at the
  // store; from there on its work is handed to the pool whatever happens.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data_dir_ / "aborted" / "LOCK"); }));
  insertion.abort();
  // The join returns while the gate is still shut, so the caller learns of the cancellation
  // without waiting for the stored work.
  const auto joined = run(insertion.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());

  // Must come before the read, whose own work needs a free pool thread. The read then waits its
  // turn behind the insertion and finds the value.
  open_gate.set_value();
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "aborted", "k"))),
            std::optional<std::string>("v"));
}

TEST_F(StoreFaults, AWriteIsReportedDoneOnlyOnceItIsOnTheDisk) {
  // Stored while syncs still work, so that the removal below has an item to remove.
  ASSERT_TRUE(run(db::insert_item(data_dir_, "synced", "present", "1")).has_value());
  fail_log_syncs = true;
  const auto inserted = run(db::insert_item(data_dir_, "synced", "k", "v"));
  const auto batch = run(db::insert_batch(data_dir_, "synced", {{"a", "1"}, {"b", "2"}}));
  const auto removed = run(db::remove_item(data_dir_, "synced", "present"));
  // Switched off before any assertion, since an ASSERT that returned early would leave syncs
  // failing for the rest of the process.
  fail_log_syncs = false;

  // A null pointer stands for a write that reported success, which is the failure this test looks
  // for.
  for (const auto* status :
       {inserted ? nullptr : &inserted.error(), batch ? nullptr : &batch.error(),
        removed ? nullptr : &removed.error()}) {
    ASSERT_NE(status, nullptr) << "a write whose sync failed was reported done";
    EXPECT_EQ(status->kind, db::StoreError::Kind::Engine);
    EXPECT_TRUE(status->text.starts_with("Database error: ")) << status->text;
  }
  // The failed syncs leave no lasting harm: once the log can be synced again, the store opens and
  // accepts writes.
  EXPECT_TRUE(run(db::insert_item(data_dir_, "synced", "later", "2")).has_value());
}

// The store's table files, oldest first.
std::vector<std::filesystem::path> tables_of(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> tables;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
  }
  // LevelDB pads file numbers with zeros to six digits, so sorting by name puts 000005.ldb before
  // 000012.ldb, the older table first.
  std::sort(tables.begin(), tables.end());
  return tables;
}

TEST_F(StoreFaults, AListingLeavesOutWhatItCannotReadAndTellsOfItOnStandardError) {
  // Each reopening moves the logged writes into a table file of their own.
  ASSERT_TRUE(run(db::insert_batch(data_dir_, "damaged", {{"a", "1"}, {"b", "2"}})).has_value());
  ASSERT_EQ(run(db::get_all_keys(data_dir_, "damaged"))->size(), 2u);
  ASSERT_TRUE(run(db::insert_batch(data_dir_, "damaged", {{"c", "3"}, {"d", "4"}})).has_value());
  ASSERT_EQ(run(db::get_all_keys(data_dir_, "damaged"))->size(), 4u);
  const auto tables = tables_of(data_dir_ / "damaged");
  ASSERT_EQ(tables.size(), 2u);
  // Ten bytes are fewer than the footer that ends a LevelDB table, so the older table, holding a
  // and b, cannot be opened at all. The newer one with c and d is untouched.
  std::filesystem::resize_file(tables.front(), 10);

  testing::internal::CaptureStderr();
  const auto keys = run(db::get_all_keys(data_dir_, "damaged"));
  const auto values = run(db::get_all_values(data_dir_, "damaged"));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(value_of(keys), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(value_of(values), (std::vector<std::string>{"3", "4"}));
  // One line for each listing that met the damage.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < err.size();) {
    // Without a final newline, end is npos and the length is huge; substr cuts it to what is left,
    // and the loop then ends. For "x\ny" the lines are x and y.
    const auto end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << err;
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Database error: ")) << line;

  // The rest of the store still works.
  EXPECT_TRUE(run(db::insert_item(data_dir_, "damaged", "e", "5")).has_value());
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "damaged", "e"))),
            std::optional<std::string>("5"));
}

using store_files::files_of;
using store_files::open_engine;

// Empties the folder first, so files added since the snapshot do not survive beside the restored
// ones.
void write_files(const std::filesystem::path& dir,
                 const std::map<std::string, std::string>& files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove(entry.path());
  }
  for (const auto& [name, content] : files) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
}

// Gives the first file that matches; an empty prefix or suffix matches any name. ADD_FAILURE is
// used because an ASSERT cannot return from a function with a result, so a path that does not
// exist is handed back.
std::filesystem::path only_file(const std::filesystem::path& dir, std::string_view prefix,
                                std::string_view suffix) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return entry.path();
  }
  ADD_FAILURE() << "no " << prefix << "*" << suffix << " in " << dir;
  return dir / "missing";
}

// The name serves both as the trace label and as the store's own path, so each damage gets a
// separate store.
struct Damage {
  const char* name;
  void (*apply)(const std::filesystem::path& dir);
};

const Damage kDamages[] = {
    {"current_missing", [](const auto& dir) { std::filesystem::remove(dir / "CURRENT"); }},
    {"current_names_no_manifest",
     [](const auto& dir) { std::ofstream(dir / "CURRENT") << "MANIFEST-999999\n"; }},
    {"manifest_missing",
     [](const auto& dir) { std::filesystem::remove(only_file(dir, "MANIFEST-", "")); }},
    {"manifest_garbled",
     [](const auto& dir) {
       const auto manifest = only_file(dir, "MANIFEST-", "");
       // The size has to be read before the stream opens, because opening truncates the manifest
       // to zero. The garbled file keeps its old length and differs in content alone.
       const auto size = std::filesystem::file_size(manifest);
       std::ofstream(manifest, std::ios::binary) << std::string(size, '\x5A');
     }},
};

TEST_F(StoreFaults, ADamagedStoreFailsEveryOperationAndKeepsItsFilesAsTheyWere) {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 100; ++i) items.emplace_back("k" + std::to_string(i), "v");
  for (const auto& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    const auto dir = data_dir_ / damage.name;
    // The reopening of the listing moves the items into a table file.
    ASSERT_TRUE(run(db::insert_batch(data_dir_, damage.name, items)).has_value());
    ASSERT_EQ(value_of(run(db::get_all_keys(data_dir_, damage.name))).size(), items.size());
    const auto whole = files_of(dir);
    damage.apply(dir);
    // Taken after the damage, so the later comparison shows that the six refused operations
    // neither repaired nor changed anything.
    const auto damaged = files_of(dir);

    const auto expect_refused = [&](const db::StoreError& error) {
      EXPECT_EQ(error.kind, db::StoreError::Kind::Engine);
      EXPECT_TRUE(error.text.starts_with("Database error: ")) << error.text;
    };
    expect_refused(run(db::get_all_keys(data_dir_, damage.name)).error());
    expect_refused(run(db::get_all_values(data_dir_, damage.name)).error());
    expect_refused(run(db::insert_item(data_dir_, damage.name, "new", "v")).error());
    expect_refused(run(db::insert_batch(data_dir_, damage.name, {{"new", "v"}})).error());
    expect_refused(run(db::get_item(data_dir_, damage.name, "k1")).error());
    expect_refused(run(db::remove_item(data_dir_, damage.name, "k1")).error());
    EXPECT_EQ(files_of(dir), damaged);

    // Mended, it has every item again.
    write_files(dir, whole);
    EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, damage.name))).size(), items.size());
  }
}

TEST_F(StoreFaults, ARecordCutShortAtTheEndOfTheLogIsDroppedAndTheRestOpens) {
  const auto dir = data_dir_ / "torn";
  {
    // Written through the engine directly, so the block's end closes it and both records are still
    // in the log, not yet moved to a table by a reopening.
    const auto engine = open_engine(dir);
    ASSERT_TRUE(engine);
    leveldb::WriteOptions synced;
    synced.sync = true;
    ASSERT_TRUE(engine->Put(synced, "whole", "1").ok());
    ASSERT_TRUE(engine->Put(synced, "torn", "2").ok());
  }
  const auto log = only_file(dir, "", ".log");
  // Three bytes are less than the second record, so the cut falls inside it and leaves the first
  // one whole.
  std::filesystem::resize_file(log, std::filesystem::file_size(log) - 3);

  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "torn"))), std::vector<std::string>{"whole"});
  EXPECT_TRUE(run(db::insert_item(data_dir_, "torn", "later", "3")).has_value());
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "torn"))),
            (std::vector<std::string>{"later", "whole"}));
}

TEST_F(StoreFaults, AStoreWhoseCreationWasCutShortIsMadeAnew) {
  const auto dir = data_dir_ / "unfinished";
  // The engine is a temporary, closed at once, so an empty store is left on the disk.
  ASSERT_TRUE(open_engine(dir));
  // What a creation leaves when it ends before it names its manifest.
  std::filesystem::remove(dir / "CURRENT");
  // With no log and no table left there is no data to lose, unlike the current_missing damage,
  // where the items remain and the store is refused.
  std::filesystem::remove(only_file(dir, "", ".log"));

  EXPECT_TRUE(run(db::insert_item(data_dir_, "unfinished", "k", "v")).has_value());
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "unfinished", "k"))),
            std::optional<std::string>("v"));
}

}  // namespace
