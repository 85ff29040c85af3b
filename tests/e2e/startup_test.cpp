#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../support/temp_folder.hpp"
#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 60s;

// A temporary folder that stands in for the user's home folder.
class Startup : public testing::Test {
 protected:
  Startup() : home_(test_support::make_temp_folder("home")) {}
  ~Startup() override { std::filesystem::remove_all(home_); }

  ChildProcess start_manager(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), ONDARA_MANAGER);
    return ChildProcess(isolated(home_.string(), arguments));
  }

  // Waits until the manager is waiting for Ctrl-C: it has taken over SIGINT.
  static bool wait_until_serving(const ChildProcess& manager) {
    return eventually([&] { return manager.runs(ONDARA_MANAGER) && manager.catches(SIGINT); });
  }

  std::filesystem::path home_;
};

TEST_F(Startup, VersionSwitchPrintsTheVersionAndTouchesNothing) {
  // The last case shows that arguments after a leading switch change nothing.
  const std::vector<std::vector<std::string>> switches = {
      {"--version"}, {"-v"}, {"--v"}, {"--version", "--ignored", "x"}};
  for (const auto& arguments : switches) {
    SCOPED_TRACE(arguments.front());
    auto manager = start_manager(arguments);
    EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
    EXPECT_EQ(manager.out(), "0.1.6\n");
    EXPECT_EQ(manager.err(), "");
  }
  // All four runs shared this home, so one check covers them.
  EXPECT_FALSE(std::filesystem::exists(home_ / "ondara_db"));
}

TEST_F(Startup, CtrlCEndsARunningManagerNormally) {
  // Neither a switch in other letter case nor one in second place is the version switch.
  auto manager = start_manager({"--Version", "--version"});
  ASSERT_TRUE(wait_until_serving(manager)) << manager.err();
  EXPECT_TRUE(std::filesystem::exists(home_ / "ondara_db" / "CURRENT"));

  manager.send_signal(SIGINT);
  EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  EXPECT_NE(manager.out().find("Ctrl-C received, shutting down.\n"), std::string::npos)
      << manager.out();
}

TEST_F(Startup, ASecondManagerOfTheSameUserEndsAtTheDataFolder) {
  auto first = start_manager();
  ASSERT_TRUE(wait_until_serving(first)) << first.err();

  auto second = start_manager();
  // The first manager must still be running here, since its open database is what the second one
  // fails on.
  EXPECT_EQ(second.wait(kGenerous), 101);
  EXPECT_TRUE(second.err().starts_with("Failed to open database: ")) << second.err();
  EXPECT_EQ(second.out(), "");

  // The version switch still answers while the first one runs.
  auto version = start_manager({"--version"});
  EXPECT_EQ(version.wait(kGenerous), 0);
  EXPECT_EQ(version.out(), "0.1.6\n");

  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait(kGenerous), 0) << first.err();
}

}  // namespace
