/*
 * Drives a running manager through a separate client program and checks two areas: which store
 * paths it accepts, and how it behaves when a task fails or it is told to stop. The fixture starts
 * the manager in its own network namespace, and the client must be run inside that same namespace
 * to reach it. The client prints one line per call, which the tests compare as text. Tests wait
 * until the manager serves before they call it or signal it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.hpp"
#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr auto kGenerous = 60s;

// Splits at newlines without adding an empty last line: "a\nb\n" gives "a" and "b". When no
// newline is left, find gives npos, which min cuts to the text's size; the next start then lies
// past the end and the loop stops.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The built manager with the simulated companions, in a network namespace
// of its own with a temporary home folder.
class StoresAndTheEnd : public testing::Test {
 protected:
  StoresAndTheEnd()
      : home_(test_support::make_temp_folder("home")),
        scratch_(test_support::make_temp_folder("end")) {}
  ~StoresAndTheEnd() override {
    fs::remove_all(home_);
    fs::remove_all(scratch_);
  }

  // Starts the manager with `environment` (NAME=value) added; with
  // `broken_stderr`, its standard error is a pipe whose reader has gone.
  ChildProcess start_manager(std::vector<std::string> environment = {},
                             bool broken_stderr = false) {
    std::vector<std::string> command;
    if (broken_stderr) {
      // The shell opens a pipe to a process that exits at once and waits for it, so no reader is
      // left when the manager starts. It then replaces itself with the given command, with
      // standard error on that pipe and the spare descriptor closed. The final "bash" only fills
      // $0, so that "$@" begins with env.
      command = {"/bin/bash", "-c", "exec {w}> >(exit 0); wait $!; exec \"$@\" 2>&$w {w}>&-",
                 "bash"};
    }
    command.push_back("/usr/bin/env");
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(ONDARA_MANAGER);
    return ChildProcess(isolated(home_.string(), command));
  }

  static bool serving(const ChildProcess& manager) {
    return eventually([&] { return manager.runs(ONDARA_MANAGER) && manager.catches(SIGINT); });
  }

  // `argv` run inside the manager's network namespace.
  static std::vector<std::string> inside(const ChildProcess& manager,
                                         std::vector<std::string> argv) {
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
    // Without root, the network namespace can be joined only through the user namespace that owns
    // it, and the caller's own ids are kept on entry.
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
    command.insert(command.end(), {"--net", "--"});
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // The client's lines for the calls that `arguments` name.
  static std::vector<std::string> calls(const ChildProcess& manager,
                                        std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), STORE_CLIENT);
    ChildProcess client(inside(manager, arguments));
    // A failed client is reported but does not stop the test, so the result may hold fewer lines
    // than calls; callers compare its size or whole content.
    EXPECT_EQ(client.wait(kGenerous), 0) << client.err();
    return lines_of(client.out());
  }

  static void stop(ChildProcess& manager) {
    manager.send_signal(SIGINT);
    EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  }

  fs::path home_;
  fs::path scratch_;
};

TEST_F(StoresAndTheEnd, StoreNamesOfTheEngineAreRefusedAnywhereInTheDbPath) {
  {
    auto manager = start_manager();
    ASSERT_TRUE(serving(manager)) << manager.err();
    // Status 3 is gRPC's INVALID_ARGUMENT.
    const auto refused = [](const std::string& line) { return line.starts_with("status 3 "); };
    // The names turn up as a last part, behind either kind of slash, and below both a real store
    // and one that does not exist.
    for (const auto* db_path :
         {"hid_filters_v2/LOCK", "S/CURRENT", "S/MANIFEST-000001", "S\\000003.log", "S/7.ldb"}) {
      const auto lines = calls(manager, {"insert", db_path, "k", "v"});
      ASSERT_EQ(lines.size(), 1u) << db_path;
      EXPECT_TRUE(refused(lines[0])) << db_path << ": " << lines[0];
    }
    // A refusal must come before any folder is made for the path.
    EXPECT_FALSE(fs::exists(home_ / "ondara_db" / "S"));
    EXPECT_FALSE(fs::is_directory(home_ / "ondara_db" / "hid_filters_v2" / "LOCK"));

    // Only the engine's own patterns are refused: "S/7.ldb" has a number before its ending and
    // fails above, while "S/x.ldb" passes here.
    EXPECT_THAT(
        calls(manager, {"insert", "history.log", "k", "v", "insert", "S/x.ldb", "k", "v", "insert",
                        "backup.sst", "k", "v", "keys", "history.log"}),
        ElementsAre("reply 1 Item inserted successfully.", "reply 1 Item inserted successfully.",
                    "reply 1 Item inserted successfully.", "keys k"));
    stop(manager);
  }
  // The filter store took no harm: a later start still gets through it.
  auto again = start_manager();
  ASSERT_TRUE(serving(again)) << again.err();
  stop(again);
}

TEST_F(StoresAndTheEnd, TheDataDirectoryItselfAnswersADatabaseErrorAndRootedPathsAreRefused) {
  auto manager = start_manager();
  ASSERT_TRUE(serving(manager)) << manager.err();
  // Five calls in one session: the first four name the data directory itself and reach the
  // database, which answers 13, gRPC's INTERNAL; the fifth is rooted and is refused with 3.
  const auto lines = calls(manager, {"insert", "", "k", "v", "insert", ".", "k", "v", "insert",
                                     "./", "k", "v", "keys", ".", "insert", "/", "k", "v"});
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(lines[i], StartsWith("status 13 Database error: ")) << i;
  }
  EXPECT_THAT(lines[4], StartsWith("status 3 "));
  stop(manager);
}

TEST_F(StoresAndTheEnd, AFatalCheckOnABrokenStandardErrorEndsOnlyItsTask) {
  const auto script = scratch_ / "beat.txt";
  // The unnamed stream closes at the end of this statement, so the script is fully written before
  // the manager starts.
  std::ofstream(script) << "start_delay_ms 10000\n";
  auto manager = start_manager({"ONDARA_BEAT_SCRIPT=" + script.string()}, true);
  ASSERT_TRUE(serving(manager)) << manager.out();
  // The rhythm service misses its time; its fatal check ends the default
  // features' task once the manager has killed it.
  ASSERT_TRUE(eventually([&] {
    return manager.out().find("beat_host.exe with PID: ") != std::string::npos;
  })) << manager.out();
  const auto out = manager.out();
  // 24 is the length of the text searched for, 13 for the file name and 11 for " with PID: ", so
  // the number starts right there.
  const auto at = out.find("beat_host.exe with PID: ") + 24;
  const auto beat = std::stoul(out.substr(at));
  // The exe link of a zombie no longer resolves, so a killed process counts as gone even before it
  // is reaped.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(beat) + "/exe"); }));
  // An answered call proves that the process outlived its failed task; the list is empty because
  // nothing was stored under that path.
  EXPECT_THAT(calls(manager, {"keys", "after"}), ElementsAre("keys "));
  stop(manager);
}

TEST_F(StoresAndTheEnd, AFatalCheckOfTheMainFlowOnABrokenStandardErrorStillEndsWith101) {
  auto first = start_manager();
  ASSERT_TRUE(serving(first)) << first.err();
  auto second = start_manager({}, true);
  // The message has no reader, so the exit code is the only evidence.
  EXPECT_EQ(second.wait(kGenerous), 101);
  stop(first);
}

TEST_F(StoresAndTheEnd, ThePortCleanUpUnderWayEndsBeforeTheProcessDoes) {
  auto manager = start_manager();
  ASSERT_TRUE(serving(manager)) << manager.err();
  // A listener that ignores the polite request to end.
  ChildProcess stubborn(
      inside(manager, {"/usr/bin/python3", "-c",
                       "import os, signal, socket\n"
                       "signal.signal(signal.SIGTERM, lambda *_: os.write(1, b'asked to end\\n'))\n"
                       "s = socket.socket()\n"
                       "s.bind(('127.0.0.1', 7123))\n"
                       "s.listen()\n"
                       "os.write(1, b'listening\\n')\n"
                       "while True: signal.pause()\n"}));
  // The script installs its signal handler before it listens, so once this text appears the polite
  // request cannot end it.
  ASSERT_TRUE(eventually([&] { return stubborn.out().find("listening\n") != std::string::npos; }))
      << stubborn.err();

  // Left running on purpose: its call stays open while the listener holds out, and its exit code
  // is not checked.
  ChildProcess client(inside(manager, {STORE_CLIENT, "kill", "7123", "0"}));
  ASSERT_TRUE(eventually([&] {
    return stubborn.out().find("asked to end\n") != std::string::npos;
  })) << manager.out();
  // The manager is told to stop while its clean-up waits for the listener.
  stop(manager);
  // The listener survives SIGTERM, so an end by SIGKILL, reported as 128 + 9 = 137, shows that the
  // clean-up reached its forced step although the manager was already stopping.
  EXPECT_EQ(stubborn.wait(kGenerous), 128 + SIGKILL);
}

}  // namespace
