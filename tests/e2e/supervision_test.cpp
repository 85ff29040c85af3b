/*
 * Checks how the manager starts, records, stops and cleans up its companion processes. Each test
 * runs the real manager in its own network namespace and reads the companions' pids from its
 * standard output; those pids are then looked up under /proc or passed back through a client run
 * in the same namespace. Script files, named in environment variables, make a companion listen too
 * late. Because companions start and end on their own time, the tests poll for such events and
 * compare exact text only once it must have been printed.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.hpp"
#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr auto kGenerous = 60s;
// Printed before any companion is started, so it is the first line of a normal start and the only
// one when the bridge's program is missing. Nothing can hold the port in a fresh namespace, hence
// the empty list.
const std::string kFreedPortLine =
    "[Main] KillProcessOnPort(3838, true) result:KillProcessResult { success: true, message: \"No "
    "processes found running on port 3838\", killed_processes: [] }";

fs::path temp_folder(const std::string& prefix) {
  return test_support::make_temp_folder(prefix);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether process `pid` has ended: gone, or left as a zombie.
bool has_ended(std::uint32_t pid) {
  // The line reads like "812 (sh) Z 1 ...": the state letter stands two places after the closing
  // bracket, here at index 7 + 2 = 9. A file that cannot be read means the process is gone.
  // Zombies count as ended because a dead companion keeps its entry until its parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto state = text.find(") ");
  return state == std::string::npos || text[state + 2] == 'Z' || text[state + 2] == 'X';
}

// The pids of the companions that the manager says it started, by name.
std::vector<std::uint32_t> launched(const std::string& out, const std::string& name) {
  // Pids come in the order of the starts, and a companion launched twice gives two. The slash in
  // front of the name makes it match a whole file name, not the end of a longer one. A line counts
  // once the process was launched, even if the companion never gets to listen.
  std::vector<std::uint32_t> pids;
  for (const auto& line : lines_of(out)) {
    const auto tail = "/" + name + " with PID: ";
    const auto at = line.find(tail);
    if (!line.starts_with("Successfully started standard service ") || at == std::string::npos) {
      continue;
    }
    pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at + tail.size()))));
  }
  return pids;
}

// The built manager and its companions, run in a network namespace of their
// own with a temporary home folder.
class ManagerSupervision : public testing::Test {
 protected:
  ManagerSupervision() : home_(temp_folder("home")), scratch_(temp_folder("supervision")) {}
  ~ManagerSupervision() override {
    fs::remove_all(home_);
    fs::remove_all(scratch_);
  }

  // Starts `program` (the built manager by default), with `environment`
  // (NAME=value) added to what it inherits.
  ChildProcess start_manager(std::vector<std::string> environment = {},
                             const std::string& program = ONDARA_MANAGER) {
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    return ChildProcess(isolated(home_.string(), command));
  }

  // A script file for a companion, named for its environment variable.
  std::string script(const std::string& variable, const std::string& content) {
    // The result is a NAME=value entry ready for start_manager. The file is closed before this
    // returns, so the companion finds it complete, and the variable in its name keeps scripts for
    // different companions apart.
    const auto path = scratch_ / (variable + ".txt");
    std::ofstream(path) << content;
    return variable + "=" + path.string();
  }

  // Waits until the manager waits for Ctrl-C, which it does once it serves.
  static bool wait_until_serving(const ChildProcess& manager,
                                 const std::string& program = ONDARA_MANAGER) {
    return eventually([&] { return manager.runs(program) && manager.catches(SIGINT); });
  }

  // Runs the grpc++ client with `arguments` inside the manager's network
  // namespace; its lines.
  static std::vector<std::string> control(const ChildProcess& manager,
                                          std::vector<std::string> arguments) {
    // The manager's pid leads nsenter to its network namespace, the only place where its port can
    // be reached. Without root, the user namespace has to be entered as well.
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
    if (::geteuid() != 0) {
      command.insert(command.end(), {"--user", "--preserve-credentials"});
    }
    command.insert(command.end(), {"--net", "--", SUPERVISION_CLIENT});
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess client(command);
    const auto code = client.wait(kGenerous);
    // Does not end the test on failure, so the lines returned can be fewer than the calls made.
    EXPECT_EQ(code, 0) << client.err();
    return lines_of(client.out());
  }

  fs::path home_;
  fs::path scratch_;
};

TEST_F(ManagerSupervision, NormalStartRecordsTheBridgeAndCtrlCStopsEveryCompanion) {
  auto manager = start_manager();
  ASSERT_TRUE(wait_until_serving(manager)) << manager.err();
  // These two are started by the default features, which may still be under way when the manager
  // already serves, so their lines have to be waited for.
  ASSERT_TRUE(eventually([&] {
    return launched(manager.out(), "beat_host.exe").size() == 1 &&
           launched(manager.out(), "frame_host.exe").size() == 1;
  })) << manager.out()
      << manager.err();

  const auto lines = lines_of(manager.out());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kFreedPortLine);
  EXPECT_EQ(lines[1],
            fmt::format("Successfully started standard service {}/hidbridge_host.exe "
                        "with PID: {}",
                        ONDARA_EXE_DIR, launched(manager.out(), "hidbridge_host.exe")[0]));
  const auto server_line = std::find(lines.begin(), lines.end(),
                                     "Attempting to start gRPC-Web server on 127.0.0.1:6015");
  EXPECT_NE(server_line, lines.end());

  const auto bridge = launched(manager.out(), "hidbridge_host.exe")[0];
  // Starting a recorded service launches nothing and answers with the pid it already has, which
  // shows that the bridge was recorded at start-up.
  EXPECT_THAT(control(manager, {"start", "4"}),
              ::testing::ElementsAre(
                  fmt::format("reply 1 {} Service CommonHid is already running.", bridge)));

  // The screen-capture companion may still be connecting, and so not yet
  // recorded, when Ctrl-C comes: it ends with the manager all the same.
  const auto beat = launched(manager.out(), "beat_host.exe")[0];
  const auto frame = launched(manager.out(), "frame_host.exe")[0];
  manager.send_signal(SIGINT);
  EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  EXPECT_EQ(manager.err(), "");
  // Read again after the exit, since the shutdown lines were not in the earlier copy.
  const auto out = manager.out();
  EXPECT_THAT(out, HasSubstr("Ctrl-C received, shutting down.\n"));
  for (const auto pid : {bridge, beat}) {
    EXPECT_THAT(out, HasSubstr(fmt::format("Stopping service with PID: {}\n", pid)));
  }
  for (const auto pid : {bridge, beat, frame}) {
    EXPECT_TRUE(eventually([pid] { return has_ended(pid); })) << pid;
  }
}

TEST_F(ManagerSupervision, ControlServiceStartsAndStopsCompanionsForAGrpcClient) {
  auto manager = start_manager();
  ASSERT_TRUE(wait_until_serving(manager)) << manager.err();
  const auto bridge = launched(manager.out(), "hidbridge_host.exe").at(0);

  // Splits into five calls, as "start" takes a service and "stop" a service and a pid. Pid 0 and
  // an unused pid are merely not found, while services 5 and -1 are invalid, and that is decided
  // even when the pid is the bridge's own.
  const auto first = control(manager, {"start", "3", "stop", "0", "0", "stop", "4", "999999",
                                       "stop", "5", std::to_string(bridge), "stop", "-1", "0"});
  ASSERT_EQ(first.size(), 5u);
  std::uint32_t keywatch = 0;
  ASSERT_EQ(std::sscanf(first[0].c_str(),
                        "reply 1 %u Service KeyboardMonitor started successfully.", &keywatch),
            1)
      << first[0];
  // The pid in the reply must be the one the manager printed, and there must have been a single
  // launch.
  EXPECT_EQ(launched(manager.out(), "keywatch_host.exe"), std::vector<std::uint32_t>{keywatch});
  EXPECT_EQ(first[1], "reply 0 0 Process with PID 0 not found.");
  EXPECT_EQ(first[2], "reply 0 999999 Process with PID 999999 not found.");
  EXPECT_EQ(first[3], "status 3 Invalid service type");
  EXPECT_EQ(first[4], "status 3 Invalid service type");
  // The refused stop named this pid and must not have touched it.
  EXPECT_FALSE(has_ended(bridge));

  const auto pid = std::to_string(keywatch);
  // The order matters: the first call shows the service is recorded, the second stops it, and the
  // third shows that the stop also removed the record.
  EXPECT_THAT(
      control(manager, {"start", "3", "stop", "3", pid, "stop", "3", pid}),
      ::testing::ElementsAre(
          fmt::format("reply 1 {} Service KeyboardMonitor is already running.", keywatch),
          fmt::format("reply 1 {} Service with PID {} stopped successfully.", keywatch, keywatch),
          fmt::format("reply 0 {} Process with PID {} not found.", keywatch, keywatch)));
  EXPECT_TRUE(eventually([keywatch] { return has_ended(keywatch); }));

  // The session check comes before the service check.
  EXPECT_THAT(
      control(manager, {"--bad-session", "start", "9"}),
      ::testing::ElementsAre("status 3 The provided client session ID is invalid or has expired."));

  manager.send_signal(SIGINT);
  EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  // The shutdown goes through the recorded companions, and this one was dropped from them when it
  // was stopped.
  EXPECT_THAT(manager.out(),
              Not(HasSubstr(fmt::format("Stopping service with PID: {}\n", keywatch))));
}

TEST_F(ManagerSupervision, CompanionThatListensTooLateIsKilledAndNotRecorded) {
  // Ten seconds is longer than the manager waits for a companion to listen.
  auto manager = start_manager({script("ONDARA_BEAT_SCRIPT", "start_delay_ms 10000\n")});
  ASSERT_TRUE(wait_until_serving(manager)) << manager.err();
  ASSERT_TRUE(eventually([&] {
    return manager.err().find("Failed to start beat_host.exe") != std::string::npos;
  })) << manager.out();
  EXPECT_EQ(manager.err(),
            "Failed to start beat_host.exe: \"Failed to connect to Rhythm: transport error\"\n");
  const auto beat = launched(manager.out(), "beat_host.exe");
  ASSERT_EQ(beat.size(), 1u);
  // Giving up on the connection must also end the process, or it would start to listen later with
  // nobody in charge of it.
  EXPECT_TRUE(eventually([&] { return has_ended(beat[0]); }));

  // Not recorded: a start launches it anew, which misses its time again.
  EXPECT_THAT(control(manager, {"start", "0"}),
              ::testing::ElementsAre("reply 0 0 Failed to connect to Rhythm: transport error"));
  // One launch from the default features and one from the call above.
  EXPECT_EQ(launched(manager.out(), "beat_host.exe").size(), 2u);

  manager.send_signal(SIGINT);
  EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  // The default features went no further than the failed service, and only
  // the bridge was recorded.
  EXPECT_TRUE(launched(manager.out(), "frame_host.exe").empty());
  std::vector<std::string> stopped;
  for (const auto& line : lines_of(manager.out())) {
    if (line.starts_with("Stopping service")) stopped.push_back(line);
  }
  // Compares the whole list, so a second stop line would fail the test as well.
  EXPECT_EQ(stopped, std::vector<std::string>{
                         fmt::format("Stopping service with PID: {}",
                                     launched(manager.out(), "hidbridge_host.exe").at(0))});
}

TEST_F(ManagerSupervision, BridgeThatCannotBeStartedEndsTheManager) {
  // A manager copied away from its companions finds no bridge at all.
  const auto alone = scratch_ / "alone" / "ondara_manager";
  fs::create_directories(alone.parent_path());
  fs::copy_file(ONDARA_MANAGER, alone);
  {
    auto manager = start_manager({}, alone.string());
    EXPECT_EQ(manager.wait(kGenerous), 101);
    // Equality with this single line shows that the bridge is the first companion tried and that
    // nothing was started after it failed.
    EXPECT_EQ(manager.out(), kFreedPortLine + "\n");
    EXPECT_EQ(
        manager.err(),
        "Failed to start service hidbridge_host.exe: program not found\n"
        "Failed to start hidbridge_host.exe: \"Failed to start service hidbridge_host.exe.\"\n");
  }
  {
    // Here the bridge does launch but listens too late, so its pid is printed and the process has
    // to be ended too.
    auto manager = start_manager({script("ONDARA_HIDBRIDGE_SCRIPT", "start_delay_ms 10000\n")});
    EXPECT_EQ(manager.wait(kGenerous), 101);
    EXPECT_EQ(manager.err(),
              "Failed to start hidbridge_host.exe: \"Failed to connect to CommonHid: transport "
              "error\"\n");
    const auto bridge = launched(manager.out(), "hidbridge_host.exe");
    ASSERT_EQ(bridge.size(), 1u);
    EXPECT_TRUE(eventually([&] { return has_ended(bridge[0]); }));
    // The bridge comes before the server, so a failed bridge means the manager never tries to
    // listen.
    EXPECT_THAT(manager.out(), Not(HasSubstr("gRPC-Web server")));
  }
}

TEST_F(ManagerSupervision, NoCompanionOutlivesAKilledManager) {
  auto manager = start_manager();
  ASSERT_TRUE(wait_until_serving(manager)) << manager.err();
  // The frame companion is started after the beat one, and the bridge before both, so its line
  // means that all three pids can be read.
  ASSERT_TRUE(eventually([&] { return launched(manager.out(), "frame_host.exe").size() == 1; }));
  std::vector<std::uint32_t> companions;
  for (const auto* name : {"hidbridge_host.exe", "beat_host.exe", "frame_host.exe"}) {
    companions.push_back(launched(manager.out(), name).at(0));
  }
  // SIGKILL cannot be caught, so none of the manager's own shutdown code runs and the companions
  // must end without it.
  manager.send_signal(SIGKILL);
  EXPECT_EQ(manager.wait(kGenerous), 128 + SIGKILL);
  for (const auto pid : companions)
    EXPECT_TRUE(eventually([pid] { return has_ended(pid); })) << pid;
}

TEST_F(ManagerSupervision, ServerThatCannotListenIsAFailureAfterTheCleanUp) {
  // Both ports are held inside the namespace before the manager starts.
  const auto holder = scratch_ / "hold_ports.sh";
  // The ports are bound in order, so once 6016 accepts a connection 6015 is held too, and only
  // then does the shell go on. Its exec keeps the process id, so the Python helper's parent
  // becomes the manager itself; when that ends, the helper's parent id changes and it leaves its
  // loop, freeing the ports.
  std::ofstream(holder) << R"(#!/bin/bash
/usr/bin/python3 -c '
import os, socket, time
parent = os.getppid()
held = []
for port in (6015, 6016):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
while os.getppid() == parent:
    time.sleep(0.1)
' >/dev/null 2>&1 &
until (echo > /dev/tcp/127.0.0.1/6016) 2>/dev/null; do sleep 0.05; done
exec "$@"
)";
  // The script is run by its path, so it needs the execute right, which a newly written file
  // lacks.
  fs::permissions(holder, fs::perms::owner_all);
  ChildProcess manager(isolated(home_.string(), {holder.string(), ONDARA_MANAGER}));

  // Exit code 1 sets a server that fails apart from a bridge that fails, which ends with 101.
  EXPECT_EQ(manager.wait(kGenerous), 1);
  EXPECT_THAT(manager.err(), HasSubstr("Server error: transport error\n"));
  const auto bridge = launched(manager.out(), "hidbridge_host.exe");
  ASSERT_EQ(bridge.size(), 1u);
  // The bridge was already running when the server failed, so the manager has to stop it on this
  // way out as well.
  EXPECT_THAT(manager.out(), HasSubstr(fmt::format("Stopping service with PID: {}\n", bridge[0])));
  EXPECT_TRUE(eventually([&] { return has_ended(bridge[0]); }));
}

}  // namespace
