// The stores under faults: the manager killed outright while a client stores
// items, store files damaged while it was down, and store calls whose error
// texts could cost the user interface its connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/store_files.hpp"
#include "fault_fixture.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class KilledManager : public FaultEndToEnd {};

// The last i of the "ok <i>" lines, or `none` when there is none.
long last_ok(const std::string& out, long none) {
  long last = none;
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("ok ")) last = std::stol(line.substr(3));
  }
  return last;
}

// Each round checks the keys confirmed so far, lets a writer go on from the next one and kills the
// manager; the home folder stays the same throughout. An insert cut off by the kill may or may not
// be stored, so only printed successes count, and the next round writes that key again.
TEST_F(KilledManager, EveryInsertThatAnsweredSuccessOutlivesAKillAtARandomMoment) {
  constexpr int kRounds = 20;
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 300);

  long confirmed = -1;  // every key up to this one answered success
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto manager = start_manager();
    ASSERT_FALSE(manager->wait(0ms).has_value()) << manager->err();
    if (confirmed >= 0) {
      const auto checked =
          run_client(*manager, {"check", "fault_store", "0", std::to_string(confirmed)});
      ASSERT_EQ(checked, std::vector<std::string>{"checked " + std::to_string(confirmed + 1)});
    }
    auto writer =
        start_client(*manager, {"insert-loop", "fault_store", std::to_string(confirmed + 1)});
    // Waits for a new success, so each round moves `confirmed` on and the kill comes after writing
    // has begun.
    ASSERT_TRUE(eventually([&] { return last_ok(writer->out(), confirmed) > confirmed; }))
        << writer->err();
    // The jitter of the race: the kill lands at a random point of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    manager->send_signal(SIGKILL);
    ASSERT_EQ(manager->wait(kGenerous), 128 + SIGKILL);
    // The exit code is left unchecked, since the server died under the writer; once the writer has
    // ended, no further success can be printed.
    writer->wait(kGenerous);
    confirmed = last_ok(writer->out(), confirmed);
  }
  // Checks the last round's keys, which no later round does.
  auto manager = start_manager();
  EXPECT_EQ(run_client(*manager, {"check", "fault_store", "0", std::to_string(confirmed)}),
            std::vector<std::string>{"checked " + std::to_string(confirmed + 1)});
  stop(*manager);
}

using store_files::files_of;

// Stores k<i> = v<i> for i below `count` in the store at `dir`, then opens it
// once more, which moves them into a table file.
void seed_store(const std::filesystem::path& dir, int count) {
  {
    const auto store = store_files::open_engine(dir);
    ASSERT_TRUE(store);
    for (int i = 0; i < count; ++i) {
      const auto n = std::to_string(i);
      ASSERT_TRUE(store->Put(leveldb::WriteOptions(), "k" + n, "v" + n).ok());
    }
  }
  ASSERT_TRUE(store_files::open_engine(dir));
}

class DamagedStore : public FaultEndToEnd {};

TEST_F(DamagedStore, AnswersADatabaseErrorAndKeepsEveryFileUntilItIsMended) {
  constexpr int kKeys = 500;
  const auto dir = data_dir() / "ui";
  ASSERT_NO_FATAL_FAILURE(seed_store(dir, kKeys));
  const auto current = files_of(dir).at("CURRENT");
  std::filesystem::remove(dir / "CURRENT");
  const auto damaged = files_of(dir);

  auto manager = start_manager();
  ASSERT_FALSE(manager->wait(0ms).has_value()) << manager->err();
  const auto last = std::to_string(kKeys - 1);
  for (const auto& mode : std::vector<std::vector<std::string>>{
           {"check", "ui", "0", last}, {"insert-loop", "ui", "0"}, {"check", "ui", "0", last}}) {
    auto client = start_client(*manager, mode);
    EXPECT_EQ(client->wait(kGenerous), 1) << client->out() << client->err();
    EXPECT_THAT(lines_of(client->out()),
                ElementsAre(StartsWith("status 13 Database error: Corruption: ")))
        << mode.front();
  }
  EXPECT_EQ(files_of(dir), damaged);
  stop(*manager);

  // Mended, the store has every item again.
  std::ofstream(dir / "CURRENT", std::ios::binary) << current;
  auto mended = start_manager();
  EXPECT_EQ(run_client(*mended, {"check", "ui", "0", last}),
            std::vector<std::string>{"checked " + std::to_string(kKeys)});
  stop(*mended);
}

TEST_F(DamagedStore, TheFilterStoreDamagedEndsTheStartWithExitCode101) {
  store_default_filters();
  const auto dir = data_dir() / "hid_filters_v2";
  std::filesystem::remove(dir / "CURRENT");
  const auto damaged = files_of(dir);

  auto manager = start_manager();
  EXPECT_EQ(manager->wait(kGenerous), 101) << manager->out();
  EXPECT_THAT(manager->err(), HasSubstr("Failed to open database: Status { code: Internal, "
                                        "message: \"Database error: Corruption: "));
  EXPECT_THAT(manager->out(), Not(HasSubstr("✅ HID Update Filters Success")));
  EXPECT_EQ(files_of(dir), damaged);
}

TEST_F(DamagedStore, LongDbPathsGetShortStatusesAndTheUserInterfaceKeepsItsConnection) {
  auto manager = start_manager();
  ASSERT_FALSE(manager->wait(0ms).has_value()) << manager->err();
  // A name too long for the file system, a path too long for it, a refused
  // path, and one of two-byte characters: each echoed in its status.
  auto ui = start_inside(*manager, {"/usr/bin/python3", STORE_GRPCIO_CLIENT, "*8000:a", "*4000:x/",
                                    "*8000:/", "*4000:\u00e9"});
  EXPECT_EQ(ui->wait(kGenerous), 0) << ui->err();
  const auto lines = lines_of(ui->out());
  ASSERT_EQ(lines.size(), 5u) << ui->out() << ui->err();
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    const auto code = std::stoi(lines[i].substr(7));
    EXPECT_TRUE(lines[i].starts_with("status ") && (code == 3 || code == 13));
    EXPECT_LT(std::stoul(lines[i].substr(lines[i].rfind(' ') + 1)), 1024u);
  }
  EXPECT_EQ(lines[4], "stream open");
  stop(*manager);
}

}  // namespace
}  // namespace fault_e2e
