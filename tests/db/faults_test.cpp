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
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "db/operations.hpp"
#include "db/store.hpp"
#include "runtime/task.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// While set, syncing a store's write-ahead log fails as a failing disk would.
std::atomic<bool> fail_log_syncs{false};

bool is_write_ahead_log(int fd) {
  char target[4096];
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const auto n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 4 && std::string_view(target, static_cast<std::size_t>(n)).ends_with(".log");
}

}  // namespace

// Takes the place of the C library's fdatasync for the whole test process.
extern "C" int fdatasync(int fd) {
  if (fail_log_syncs && is_write_ahead_log(fd)) {
    errno = EIO;
    return -1;
  }
  using Sync = int (*)(int);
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
  const int status = std::system(probe_command("try '" + dir.string() + "' >/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StoreFaults, ConcurrentOperationsOnOneStoreTakeTurns) {
  constexpr int kWriters = 24;
  auto all = run([&]() -> runtime::Task<std::vector<bool>> {
    std::vector<runtime::JoinHandle<std::expected<void, rpc::Status>>> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(runtime::spawn(
          db::insert_item(data_dir_, "shared", "key" + std::to_string(i), std::to_string(i))));
    }
    auto listing = runtime::spawn(db::get_all_keys(data_dir_, "shared"));
    std::vector<bool> ok;
    for (auto& writer : writers) {
      auto joined = co_await writer.join();
      ok.push_back(joined.has_value() && joined->has_value());
    }
    auto listed = co_await listing.join();
    ok.push_back(listed.has_value() && listed->has_value());
    co_return ok;
  }());
  EXPECT_EQ(all, std::vector<bool>(kWriters + 1, true));
  EXPECT_EQ(value_of(run(db::get_all_keys(data_dir_, "shared"))).size(),
            static_cast<std::size_t>(kWriters));
}

TEST_F(StoreFaults, AnotherProcessCannotOpenAStoreThatAnOperationHolds) {
  const auto dir = data_dir_ / "held";
  {
    auto store = run(db::open_store(data_dir_, "held"));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(probe_try(dir), 3);
  }
  EXPECT_EQ(probe_try(dir), 0);
}

TEST_F(StoreFaults, AStoreThatAnotherProcessHoldsFailsInsteadOfWaiting) {
  const auto ready = base_ / "ready";
  FILE* holder =
      popen(probe_command("hold '" + (data_dir_ / "theirs").string() + "' '" + ready.string() + "'")
                .c_str(),
            "w");
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));

  const auto inserted = run(db::insert_item(data_dir_, "theirs", "k", "v"));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().code, rpc::StatusCode::Internal);
  EXPECT_TRUE(inserted.error().message.starts_with("Database error: ")) << inserted.error().message;
  EXPECT_FALSE(run(db::get_all_keys(data_dir_, "theirs")).has_value());

  EXPECT_EQ(pclose(holder), 0);
  EXPECT_TRUE(run(db::insert_item(data_dir_, "theirs", "k", "v")).has_value());
}

TEST_F(StoreFaults, AnAbortedCallerStillHasItsValueStored) {
  // Keep every blocking-pool thread busy so the insertion's work is still
  // waiting on the pool when its caller is aborted.
  std::promise<void> open_gate;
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
  const auto joined = run(insertion.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());

  open_gate.set_value();
  EXPECT_EQ(value_of(run(db::get_item(data_dir_, "aborted", "k"))),
            std::optional<std::string>("v"));
}

TEST_F(StoreFaults, AWriteIsReportedDoneOnlyOnceItIsOnTheDisk) {
  ASSERT_TRUE(run(db::insert_item(data_dir_, "synced", "present", "1")).has_value());
  fail_log_syncs = true;
  const auto inserted = run(db::insert_item(data_dir_, "synced", "k", "v"));
  const auto batch = run(db::insert_batch(data_dir_, "synced", {{"a", "1"}, {"b", "2"}}));
  const auto removed = run(db::remove_item(data_dir_, "synced", "present"));
  fail_log_syncs = false;

  for (const auto* status :
       {inserted ? nullptr : &inserted.error(), batch ? nullptr : &batch.error(),
        removed ? nullptr : &removed.error()}) {
    ASSERT_NE(status, nullptr) << "a write whose sync failed was reported done";
    EXPECT_EQ(status->code, rpc::StatusCode::Internal);
    EXPECT_TRUE(status->message.starts_with("Database error: ")) << status->message;
  }
  EXPECT_TRUE(run(db::insert_item(data_dir_, "synced", "later", "2")).has_value());
}

// The store's table files, oldest first.
std::vector<std::filesystem::path> tables_of(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> tables;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
  }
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

}  // namespace
