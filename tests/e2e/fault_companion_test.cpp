// A companion that dies while the lighting feature that needs it runs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fault_fixture.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kStreamOpened = "[RhythmClient] ✅ RHYTHM GRPC Get Stream Success";
const std::string kScreenStreamOpened = "[ScreenClient] ✅ SCREEN GRPC Get Stream Success";

class CompanionFaults : public FaultEndToEnd {};

TEST_F(CompanionFaults, FeatureWhoseCompanionDiedEndsAndRunsAgainOnARestartedCompanion) {
  const auto beat_record = scratch_ / "beat-record.txt";
  auto manager_process = start_manager(
      "", {companion_script("ONDARA_BEAT_SCRIPT", "record " + beat_record.string() + "\n")});
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, kStreamOpened)) << manager.out() << manager.err();
  const auto beat = launched(manager.out(), "beat_host.exe").at(0);
  ::kill(static_cast<pid_t>(beat), SIGKILL);

  // The dead companion stays recorded until it is stopped; then it can be
  // started anew.
  const auto services = run_client(manager, {"calls", "service", "start", "0", "service", "stop",
                                             std::to_string(beat), "service", "start", "0"});
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0], fmt::format("reply 1 {} Service Rhythm is already running.", beat));
  EXPECT_EQ(services[1],
            fmt::format("reply 1 {} Service with PID {} stopped successfully.", beat, beat));
  EXPECT_THAT(services[2], HasSubstr(" Service Rhythm started successfully."));

  // The feature's task ended with its stream, so a start is taken (a start
  // refused as running while the task has not yet seen its stream go changes
  // nothing), and the new task streams from the new companion through the
  // client it kept from its first start.
  EXPECT_TRUE(eventually([&] {
    return run_client(manager, {"calls", "feature", "start", "0"}) ==
           std::vector<std::string>{"reply 1 Feature MusicRhythm started."};
  }));
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kStreamOpened + "\n") == 2; }))
      << manager.out();
  const auto out = manager.out();
  EXPECT_THAT(out, HasSubstr("[RhythmClient] ✅ RHYTHM GRPC Already Has Client\n"));
  EXPECT_THAT(out, Not(HasSubstr("Failed to Get Stream")));
  EXPECT_EQ(launched(out, "beat_host.exe").size(), 2u);
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(beat_record);
    std::stringstream calls;
    calls << in.rdbuf();
    return occurrences(calls.str(), " StreamData") == 2;
  }));
  stop(manager);
}

TEST_F(CompanionFaults, AStoppedCompanionIsReapedWithItsRecord) {
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, kStreamOpened)) << manager.out() << manager.err();
  // The screen feature's connection, the start-up's last, opens a pause
  // after the rhythm stream: it must be in the count before, not after.
  ASSERT_TRUE(printed(manager, kScreenStreamOpened)) << manager.out() << manager.err();
  const auto descriptors = open_descriptors(manager.pid());
  const auto targets = descriptor_targets(manager.pid());
  const auto lines =
      run_client(manager, {"calls", "service", "start", "3", "service", "stop", "last"});
  ASSERT_EQ(lines.size(), 2u);
  const auto keywatch = launched(manager.out(), "keywatch_host.exe").at(0);
  EXPECT_EQ(lines[1], fmt::format("reply 1 {} Service with PID {} stopped successfully.", keywatch,
                                  keywatch));
  // Gone for good by the time of the reply: no zombie and no handle left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(keywatch)));
  EXPECT_TRUE(eventually([&] { return open_descriptors(manager.pid()) == descriptors; }))
      << open_descriptors(manager.pid()) << " descriptors, " << descriptors << " before:\n"
      << targets << "now:\n"
      << descriptor_targets(manager.pid());
  stop(manager);
}

}  // namespace
}  // namespace fault_e2e
