/*
 * Checks where the data folder lies, how the root store is opened and locked, and how the
 * process-wide instances start and are shared. The store tests work in temporary folders of their
 * own, but the instance tests use the real process-wide objects, so the start values hold only
 * while nothing earlier in the same process has changed them. Fatal checks arrive as a
 * runtime::Panic exception, whose message the tests compare.
 */
#include "shared/global_instances.hpp"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/temp_folder.hpp"
#include "platform/system.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

namespace {

std::filesystem::path fresh_folder() {
  return test_support::make_temp_folder("instances");
}

// The message of the fatal check that `open` ends with, or "" when it succeeds.
template <class F>
std::string fatal_message_of(F open) {
  // Only runtime::Panic is caught; another exception leaves the helper and fails the test.
  try {
    open();
  } catch (const runtime::Panic& panic) {
    return panic.message();
  }
  return "";
}

TEST(DataDirectory, IsOndaraDbInTheProfileFolderOrTheWorkingDirectory) {
  EXPECT_EQ(shared::data_directory(std::filesystem::path("/home/user")), "/home/user/ondara_db");
  EXPECT_EQ(shared::data_directory(std::nullopt), "./ondara_db");
  EXPECT_EQ(shared::db_root(), shared::data_directory(platform::profile_folder()));
}

TEST(RootStore, CreatesItsFoldersAndHoldsTheDirectoryWhileOpen) {
  const auto base = fresh_folder();
  const auto dir = base / "home" / "ondara_db";
  {
    // The store lives until the end of this scope. A second open must fail on LevelDB's lock while
    // it is alive, and the same open after the scope must succeed because closing the store
    // releases the lock.
    auto store = shared::open_root_store(dir);
    ASSERT_NE(store, nullptr);
    // LevelDB keeps a file named CURRENT in each database, so its presence shows that a database
    // was created and not just a folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "CURRENT"));
    const auto message = fatal_message_of([&] { shared::open_root_store(dir); });
    EXPECT_TRUE(message.starts_with("Failed to open database: Error { message: \"IO error: lock "))
        << message;
  }
  EXPECT_NE(shared::open_root_store(dir), nullptr);
  std::filesystem::remove_all(base);
}

TEST(RootStore, AFolderThatCannotBeMadeIsAFatalCheck) {
  const auto base = fresh_folder();
  // A plain file in the place of a parent folder makes the creation fail even for root, which
  // missing permissions would not do.
  std::ofstream(base / "file") << "not a folder";
  const auto message =
      fatal_message_of([&] { shared::open_root_store(base / "file" / "ondara_db"); });
  EXPECT_EQ(message,
            "Failed to create db directory: Os { code: 20, message: \"Not a directory\" }");
  std::filesystem::remove_all(base);
}

TEST(Instances, StartWithTheirCreationValues) {
  runtime::Runtime runtime;
  EXPECT_EQ(shared::version().base_version, "0.1.6");
  EXPECT_EQ(shared::version().git_hash, "6a6a2dd");
  runtime.block_on([]() -> runtime::Task<void> {
    EXPECT_EQ(*co_await shared::os_version_class()->read(), 0);
    EXPECT_FALSE(*co_await shared::device_loop_check()->read());
    EXPECT_TRUE((co_await shared::rhythm_data()->read())->empty());
    EXPECT_TRUE((co_await shared::screen_color()->read())->empty());
    EXPECT_TRUE((co_await shared::open_close_controller().running_features->lock())->empty());
  }());
}

TEST(Instances, EveryThreadGetsTheSameInstance) {
  std::vector<std::thread> threads;
  std::vector<const void*> seen(16);
  // Even indexes take the controller's address and odd ones the screen colour's, so 16 results
  // must shrink to two distinct addresses. The vector already has its full size and each thread
  // writes its own element, so no lock is needed.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = i % 2 ? static_cast<const void*>(shared::screen_color().get())
                      : static_cast<const void*>(&shared::open_close_controller());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 2u);
  EXPECT_EQ(seen[1], shared::screen_color().get());
  EXPECT_EQ(seen[0], &shared::open_close_controller());
}

TEST(VendorDataChannel, PublishingNeedsNoSubscriberAndSubscribersSeeOnlyLaterItems) {
  runtime::Runtime runtime;
  runtime.block_on([]() -> runtime::Task<void> {
    auto sender = (co_await shared::vendor_data_channel()->read())->sender;
    // The send must report at least 1 although this test holds no receiver yet. Start is sent
    // before the subscription and Reset after it, so the first item received has to be Reset.
    EXPECT_GE(sender.send({"(1A2B|00C5)", shared::VendorCommand::Start}), 1u);
    auto receiver = (co_await shared::vendor_data_channel()->read())->sender.subscribe();
    sender.send({"(1A2B|00C5)", shared::VendorCommand::Reset});
    auto item = co_await receiver.recv();
    EXPECT_EQ(item.value_or(shared::VendorData{}),
              (shared::VendorData{"(1A2B|00C5)", shared::VendorCommand::Reset}));
  }());
}

}  // namespace
