/*
 * Tests how companion programs are found, started and killed, using shell scripts in a temporary
 * folder tree in place of real companions. A launch searches for the name near the program's path,
 * starts what it finds and reports on the output streams, which the fixture captures together with
 * the handle. The start function in the setup can be replaced, which lets a test force failures
 * that are hard to provoke otherwise. The kill tests follow a companion from running to ended to
 * collected, since the answer to a kill depends on that state.
 */
#include "process_manager/launch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ProcessHandle;
using platform::WaitOutcome;
using process_manager::find_service_executable;
using process_manager::kill_service_process;
using process_manager::launch_service_process;
using process_manager::LaunchSetup;
using test_support::write_file;
namespace fs = std::filesystem;

// An upper bound for waits that should end quickly; it is used up only when something goes wrong.
constexpr auto kGenerous = 30s;
constexpr const char* kSleeper = "#!/bin/sh\nexec sleep 600\n";

// How an ended companion ended (a default status when that cannot be read).
platform::ExitStatus ended_as(ProcessHandle& handle) {
  auto status = handle.process().exit_status();
  // A real exit code lies between 0 and 255, so -1 cannot be mistaken for one in a comparison.
  return status && *status ? **status
                           : platform::ExitStatus{platform::ExitStatus::Kind::Exited, -1};
}

// A program folder two levels below the temporary folder (root/a/b), so that
// all three places of the search lie inside it.
class ProgramTree : public testing::Test {
 protected:
  // Only root/exe and root/a/b/exe are created, so a test that needs root/a/exe makes it itself.
  // The manager program is never written: the tests need just its path.
  ProgramTree() {
    fs::create_directories(folder() / "exe");
    fs::create_directories(root() / "exe");
    setup_.program_path = folder() / "ondara_manager";
  }
  // Ends the companions that a test left running.
  ~ProgramTree() override {
    // Dropping a handle does not end its process, so this has to. Companions that have already
    // ended may give an error, which is ignored. The members, and with them the folder of scripts,
    // are destroyed only after this body.
    for (auto& handle : started_) (void)handle.process().terminate(1);
  }

  fs::path root() const { return dir_.path(); }
  fs::path folder() const { return root() / "a" / "b"; }

  fs::path companion(const fs::path& where, const std::string& name,
                     const std::string& script = kSleeper) {
    return write_file(where / name, script, true);
  }

  // Launches `name` and keeps the handle, with what it wrote on each stream.
  struct Launch {
    // Points into started_ and is null when nothing was started. A later launch may make the
    // vector move its elements, so use this pointer before launching again.
    ProcessHandle* handle = nullptr;
    std::string out;
    std::string err;
  };
  Launch launch(const std::string& name) {
    // The capture redirects the descriptors themselves, so text that a companion wrote to an
    // inherited stream would be caught as well. Both captures must be ended before the next
    // launch, as the framework allows one at a time per stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto handle = launch_service_process(name, setup_);
    Launch result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    // Moving the handle into the fixture is what gets the companion ended after the test.
    if (handle) result.handle = &started_.emplace_back(std::move(*handle));
    return result;
  }

  test_support::TempDir dir_;
  LaunchSetup setup_;
  std::vector<ProcessHandle> started_;
};

TEST_F(ProgramTree, SearchTakesTheFirstPlaceThatHoldsTheName) {
  const std::string name = "hidbridge_host.exe";
  // With no match the bare name comes back, which leaves the system's own PATH search to the
  // start.
  EXPECT_EQ(find_service_executable(name, setup_.program_path), fs::path(name));

  // The places are filled from the last to the first, so each new entry must win over those
  // already there: root/exe, then root/a/b/exe, then root/a/b itself.
  companion(root() / "exe", name);
  EXPECT_EQ(find_service_executable(name, setup_.program_path), root() / "exe" / name);

  companion(folder() / "exe", name);
  EXPECT_EQ(find_service_executable(name, setup_.program_path), folder() / "exe" / name);

  // Any entry counts, a folder too.
  fs::create_directory(folder() / name);
  EXPECT_EQ(find_service_executable(name, setup_.program_path), folder() / name);

  // Without a program path, or with one that has no folder part, there is no place to search from.
  EXPECT_EQ(find_service_executable(name, std::nullopt), fs::path(name));
  EXPECT_EQ(find_service_executable(name, fs::path("ondara_manager")), fs::path(name));
}

TEST_F(ProgramTree, SearchLooksNoHigherThanTheGrandparent) {
  // From root/a/b/c the grandparent is root/a: root/exe is out of reach.
  const std::string name = "beat_host.exe";
  companion(root() / "exe", name);
  // The folder "c" is never created; the match below shows that the places are derived from the
  // path alone.
  const auto deeper = folder() / "c" / "ondara_manager";
  EXPECT_EQ(find_service_executable(name, deeper), fs::path(name));

  fs::create_directories(root() / "a" / "exe");
  companion(root() / "a" / "exe", name);
  EXPECT_EQ(find_service_executable(name, deeper), root() / "a" / "exe" / name);
}

TEST_F(ProgramTree, PlainStartRunsTheCompanionAndSaysWhichOne) {
  const auto path = companion(folder() / "exe", "frame_host.exe");
  auto launched = launch("frame_host.exe");
  ASSERT_NE(launched.handle, nullptr) << launched.err;
  EXPECT_EQ(launched.handle->kind(), ProcessHandle::Kind::Standard);
  // The message names the full path that was found, not the bare name that was asked for.
  EXPECT_EQ(launched.out, fmt::format("Successfully started standard service {} with PID: {}\n",
                                      path.string(), launched.handle->pid()));
  EXPECT_EQ(launched.err, "");
  EXPECT_EQ(launched.handle->process().wait(20ms), WaitOutcome::TimedOut);
}

TEST_F(ProgramTree, CompanionThatWritesMuchNeverBlocks) {
  // A Linux pipe holds 64 KiB by default, so 4,000,000 bytes on each stream would block the script
  // if they went into pipes that nobody read. Exit code 3 shows that it got past both writes.
  companion(folder(), "beat_host.exe",
            "#!/bin/sh\nhead -c 4000000 /dev/zero\nhead -c 4000000 /dev/zero >&2\nexit 3\n");
  auto launched = launch("beat_host.exe");
  ASSERT_NE(launched.handle, nullptr) << launched.err;
  EXPECT_EQ(launched.handle->process().wait(kGenerous), WaitOutcome::Ended);
  EXPECT_EQ(ended_as(*launched.handle),
            (platform::ExitStatus{platform::ExitStatus::Kind::Exited, 3}));
}

TEST_F(ProgramTree, FailedPlainStartsSayWhyAndGiveNothing) {
  auto missing = launch("nosuch_host.exe");
  EXPECT_EQ(missing.handle, nullptr);
  // ENOENT gets this wording of its own, whereas the other error below is shown with the system's
  // text. The name is bare because the search found nothing.
  EXPECT_EQ(missing.err, "Failed to start service nosuch_host.exe: program not found\n");
  EXPECT_EQ(missing.out, "");

  // The search accepts the file although it is not executable, so the failure comes from the start
  // and the message has the full path.
  const auto path = write_file(folder() / "keywatch_host.exe", kSleeper, false);
  auto refused = launch("keywatch_host.exe");
  EXPECT_EQ(refused.handle, nullptr);
  EXPECT_EQ(
      refused.err,
      fmt::format("Failed to start service {}: Permission denied (os error 13)\n", path.string()));
}

TEST_F(ProgramTree, OnlyTheExactSystemInfoNameIsStartedElevated) {
  // The two names differ only in case and must be two files, which needs a file system that tells
  // case apart.
  companion(folder(), "sysstat_host.exe");
  companion(folder(), "SysStat_Host.exe");

  auto elevated = launch("sysstat_host.exe");
  ASSERT_NE(elevated.handle, nullptr) << elevated.err;
  EXPECT_EQ(elevated.handle->kind(), ProcessHandle::Kind::Elevated);
  // A successful elevated start prints nothing, unlike a standard one, so the kind of the handle
  // is the sign of which way was taken.
  EXPECT_EQ(elevated.out, "");
  EXPECT_EQ(elevated.err, "");

  auto plain = launch("SysStat_Host.exe");
  ASSERT_NE(plain.handle, nullptr) << plain.err;
  EXPECT_EQ(plain.handle->kind(), ProcessHandle::Kind::Standard);

  // A failed elevated start says nothing.
  fs::remove(folder() / "sysstat_host.exe");
  auto missing = launch("sysstat_host.exe");
  EXPECT_EQ(missing.handle, nullptr);
  EXPECT_EQ(missing.out + missing.err, "");
}

TEST_F(ProgramTree, CompanionEndsWithTheThreadThatStartedIt) {
  companion(folder(), "keywatch_host.exe");
  std::optional<ProcessHandle> handle;
  // Only the starting thread ends here, while the test program lives on, and that is enough to
  // kill the companion. A companion meant to last must therefore be started from a thread that
  // lasts as long. The join also makes the handle written by the thread visible here.
  std::thread([&] { handle = launch_service_process("keywatch_host.exe", setup_); }).join();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->process().wait(kGenerous), WaitOutcome::Ended);
  EXPECT_EQ(ended_as(*handle),
            (platform::ExitStatus{platform::ExitStatus::Kind::Signaled, SIGKILL}));
}

TEST_F(ProgramTree, RefusedTieLeavesTheCompanionRunningOutsideTheJob) {
  const auto path = companion(folder(), "frame_host.exe");
  std::vector<bool> tied_requests;
  // Copied before the replacement; calling through the setup from inside the new function would
  // call that function again without end.
  const auto real_start = setup_.start_standard;
  setup_.start_standard = [&](const fs::path& program, const platform::StartOptions& options)
      -> std::expected<ProcessHandle, platform::OsError> {
    tied_requests.push_back(options.tie_to_parent);
    // EINVAL plays the part of a system that refuses the tie. It makes the launch try once more
    // without it, and that second call reaches the real start.
    if (options.tie_to_parent) return std::unexpected(platform::OsError{EINVAL});
    return real_start(program, options);
  };
  auto launched = launch("frame_host.exe");
  ASSERT_NE(launched.handle, nullptr);
  EXPECT_EQ(tied_requests, (std::vector<bool>{true, false}));
  // The refused tie is reported on the error stream even though the launch succeeds, and the usual
  // success line still follows on the other stream.
  EXPECT_EQ(launched.err,
            fmt::format("将子进程加入 Job 失败: {}\n", platform::OsError{EINVAL}.text()));
  EXPECT_EQ(launched.out, fmt::format("Successfully started standard service {} with PID: {}\n",
                                      path.string(), launched.handle->pid()));

  // Any other failure of the tied start is the start's own: no second try.
  tied_requests.clear();
  setup_.start_standard = [&](const fs::path&, const platform::StartOptions& options)
      -> std::expected<ProcessHandle, platform::OsError> {
    tied_requests.push_back(options.tie_to_parent);
    // EAGAIN differs from the code that stands for a refused tie, so the launch gives up after one
    // attempt.
    return std::unexpected(platform::OsError{EAGAIN});
  };
  auto failed = launch("frame_host.exe");
  EXPECT_EQ(failed.handle, nullptr);
  EXPECT_EQ(tied_requests, (std::vector<bool>{true}));
  EXPECT_EQ(failed.err, fmt::format("Failed to start service {}: {}\n", path.string(),
                                    platform::OsError{EAGAIN}.text()));
}

TEST_F(ProgramTree, KillEndsARunningCompanionAndAcceptsAnEndedStandardOne) {
  companion(folder(), "beat_host.exe");
  for (auto kind : {ProcessHandle::Kind::Standard, ProcessHandle::Kind::Elevated}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Started directly through the platform layer, with default options and outside the fixture's
    // list, so the test ends and collects these processes itself.
    auto started = kind == ProcessHandle::Kind::Standard
                       ? platform::start_process(folder() / "beat_host.exe", {})
                       : platform::start_elevated(folder() / "beat_host.exe", {});
    ASSERT_TRUE(started);
    // A second handle sees the end without reaping the child.
    auto watcher = platform::open_process(started->pid());
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(kill_service_process(*started));
    EXPECT_EQ(watcher->wait(kGenerous), WaitOutcome::Ended);
    // The process has ended but is not yet collected. Signalling such a process still succeeds on
    // Linux, so a second kill is no error for either kind.
    EXPECT_TRUE(kill_service_process(*started));
    // Waiting on the handle that started the process collects it, after which its pid no longer
    // names a process.
    ASSERT_EQ(started->process().wait(0ms), WaitOutcome::Ended);
    // Reaped: a Standard companion counts as ended, an Elevated one fails.
    auto reaped = kill_service_process(*started);
    if (kind == ProcessHandle::Kind::Standard) {
      EXPECT_TRUE(reaped);
    } else {
      EXPECT_EQ(reaped, std::unexpected(platform::OsError{ESRCH}));
    }
  }
}

// Kills `handle` from a thread whose own credentials are an unprivileged
// user's, so the system refuses to signal a process of another user.
std::expected<void, platform::OsError> kill_as_nobody(ProcessHandle& handle) {
  // Starts out as success and is overwritten inside the thread; the join ensures that the value is
  // complete before it is returned.
  std::expected<void, platform::OsError> outcome;
  std::thread([&] {
    // The raw call changes this thread's credentials only.
    if (::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      // A failed switch is handed back as the outcome, so the kill is not attempted with the old
      // credentials.
      outcome = std::unexpected(platform::OsError{errno});
      return;
    }
    outcome = kill_service_process(handle);
  }).join();
  // The changed credentials went away with the thread, so the fixture can still end the companion
  // afterwards.
  return outcome;
}

TEST_F(ProgramTree, KillThatTheSystemRefusesIsAFailureWhileTheCompanionRuns) {
  // Without root, the switch of credentials would itself fail with EPERM, the very code expected
  // below, and the kill would never be tried.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a process that a thread may not signal";
  companion(folder(), "beat_host.exe");
  // Launched from the test's own thread, so the end of the helper thread does not trigger the tie
  // and kill the companion.
  auto launched = launch("beat_host.exe");
  ASSERT_NE(launched.handle, nullptr) << launched.err;

  EXPECT_EQ(kill_as_nobody(*launched.handle), std::unexpected(platform::OsError{EPERM}));
  // The time-out shows that the refused kill left the companion running.
  EXPECT_EQ(launched.handle->process().wait(50ms), WaitOutcome::TimedOut);
}

}  // namespace
