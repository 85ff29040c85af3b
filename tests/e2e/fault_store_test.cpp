// The manager killed outright while a client stores items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "fault_fixture.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace fault_e2e
