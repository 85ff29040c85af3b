/*
 * Starts real programs and follows them through their whole life: start, wait, close request, kill
 * and exit status. Most tests use a small script that turns into a long sleep, so the process is
 * still there until the test ends it. Expected results are checked against the system itself,
 * through /proc, waitpid and kill, and not just against the platform's own answers. The last tests
 * open processes by pid, where the caller need not be the parent.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/process_info.hpp"
#include "platform/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::ProcessHandle;
using platform::WaitOutcome;
using test_support::eventually;

class StartedProcess : public testing::Test {
 protected:
  // A program that runs until it is ended, as the image "sleep".
  std::filesystem::path sleeper() {
    // The exec replaces the shell, so the pid from the start stays valid and a signal sent to it
    // reaches the sleep itself.
    return test_support::write_file(dir_.path() / "sleeper", "#!/bin/sh\nexec sleep 1000\n", true);
  }

  ProcessHandle start(const std::filesystem::path& program) {
    auto started = platform::start_process(program, {});
    if (!started) throw std::runtime_error("start failed: " + started.error().text());
    return std::move(*started);
  }

  test_support::TempDir dir_;
};

bool is_sleep_image(std::uint32_t pid) {
  auto name = platform::process_image_name(pid);
  // Just after a start the pid may still show the shell, and a failed lookup also counts as no, so
  // callers poll this.
  return name && *name == "sleep";
}

std::set<std::string> open_fds(std::uint32_t pid) {
  std::set<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

TEST_F(StartedProcess, TerminateEndsItAndTheWaitReportsHowItEnded) {
  auto child = start(sleeper());
  ASSERT_GT(child.pid(), 0u);
  EXPECT_EQ(child.kind(), ProcessHandle::Kind::Standard);

  EXPECT_EQ(child.process().wait(10ms), WaitOutcome::TimedOut);
  // A running process gives a value that holds an empty optional, which is different from an
  // error.
  EXPECT_EQ(child.process().exit_status().value(), std::optional<ExitStatus>{});

  ASSERT_TRUE(child.process().terminate(1));
  EXPECT_EQ(child.process().wait(30s), WaitOutcome::Ended);
  // The argument 1 of terminate() does not show up here: the process dies by SIGKILL and has no
  // exit code of its own.
  EXPECT_EQ(child.process().exit_status().value(),
            std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
  // Reaped: no zombie is left behind.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(child.pid()), nullptr, WNOHANG), -1);
  // ECHILD means that there is no such child left to wait for, so the calls above have already
  // collected it.
  EXPECT_EQ(errno, ECHILD);
  // Once reaped, the process is gone for good.
  EXPECT_EQ(child.process().terminate(1).error().code, ESRCH);
  EXPECT_FALSE(child.process().request_close());
}

TEST_F(StartedProcess, BareNameIsSearchedInPathAndItsExitCodeIsKept) {
  auto succeeds = start("true");
  auto fails = start("false");
  ASSERT_EQ(succeeds.process().wait(30s), WaitOutcome::Ended);
  ASSERT_EQ(fails.process().wait(30s), WaitOutcome::Ended);
  EXPECT_EQ(succeeds.process().exit_status().value(),
            std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Exited, 0}));
  EXPECT_EQ(fails.process().exit_status().value(),
            std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Exited, 1}));
}

TEST_F(StartedProcess, FailedStartsReportTheSystemsError) {
  struct Case {
    std::filesystem::path program;
    int code;
  };
  // Without the last argument that sleeper() passes, the file is not made executable, which gives
  // the EACCES case.
  auto not_executable = test_support::write_file(dir_.path() / "plain", "#!/bin/sh\n");
  for (const Case& c :
       {Case{dir_.path() / "missing", ENOENT}, Case{"ondara-no-such-program", ENOENT},
        Case{not_executable, EACCES}, Case{dir_.path(), EACCES}}) {
    auto started = platform::start_process(c.program, {});
    // A program that cannot be run fails the start itself; it does not appear as a child that ends
    // at once.
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().code, c.code) << c.program;
  }
  EXPECT_EQ(platform::start_process(dir_.path() / "missing", {}).error().text(),
            "No such file or directory (os error 2)");
}

TEST_F(StartedProcess, OutputGoesToTheNullDeviceAndOnlyStandardStreamsAreInherited) {
  // A descriptor like this would normally pass through fork and exec, so its absence in the child
  // shows that the start closes it.
  int leaked = ::open("/dev/zero", O_RDONLY);  // no close-on-exec flag
  ASSERT_GE(leaked, 0);
  auto child = start(sleeper());
  ::close(leaked);
  // The shell that runs first has the script open, so the descriptors are compared once the sleep
  // has taken its place.
  ASSERT_TRUE(eventually([&] { return is_sleep_image(child.pid()); }));

  std::string fd_dir = "/proc/" + std::to_string(child.pid()) + "/fd/";
  // Starting up, the program may open files of its own for a moment.
  EXPECT_TRUE(eventually([&] {
    return open_fds(child.pid()) == std::set<std::string>{"0", "1", "2"};
  }));
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "1"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "2"), "/dev/null");
  // Input is shared with the test program, unlike output and errors, which were checked above.
  EXPECT_EQ(std::filesystem::read_symlink(fd_dir + "0"),
            std::filesystem::read_symlink("/proc/self/fd/0"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/cwd"),
            std::filesystem::current_path());
  ASSERT_TRUE(child.process().terminate(1));
}

TEST_F(StartedProcess, RequestCloseSendsTheTerminationRequest) {
  auto child = platform::start_elevated(sleeper(), {});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->kind(), ProcessHandle::Kind::Elevated);
  // The request is sent to the sleep and not to the shell that is still on its way to becoming it.
  ASSERT_TRUE(eventually([&] { return is_sleep_image(child->pid()); }));
  EXPECT_TRUE(child->process().request_close());
  EXPECT_EQ(child->process().wait(30s), WaitOutcome::Ended);
  // SIGTERM, not the SIGKILL of terminate(), so a program could catch the request and close in its
  // own way.
  EXPECT_EQ(child->process().exit_status().value(),
            std::optional<ExitStatus>(ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
}

TEST_F(StartedProcess, DroppingTheHandleLeavesTheProcessRunning) {
  std::uint32_t pid;
  {
    auto child = start(sleeper());
    // The pid is copied out because the handle is gone at the end of this block.
    pid = child.pid();
  }
  // Signal 0 delivers nothing and just tests that the pid exists. An ended child that was not
  // collected would pass too, so the timed-out wait below is what shows it running.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  auto reopened = platform::open_process(pid);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->wait(10ms), WaitOutcome::TimedOut);
  ASSERT_TRUE(reopened->terminate(1));
  int status = 0;
  // The test is still the parent and collects the child itself, since nothing has waited for it
  // through the reopened process.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFSIGNALED(status));
}

// The "manager" is an intermediate process forked here; its child is the companion.
TEST_F(StartedProcess, TiedChildDiesWithTheProgramThatStartedIt) {
  auto program = sleeper();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t manager = ::fork();
  ASSERT_GE(manager, 0);
  if (manager == 0) {
    auto child = platform::start_process(program, {.tie_to_parent = true});
    // A failed start is sent as 0, which the check after the read turns into a failure in the test
    // program.
    std::uint32_t pid = child ? child->pid() : 0;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::uint32_t companion = 0;
  ASSERT_EQ(::read(report[0], &companion, sizeof companion),
            static_cast<ssize_t>(sizeof companion));
  ::close(report[0]);
  ASSERT_NE(companion, 0u);

  // The companion is opened while its parent still lives. After the parent's death someone else
  // may collect it, and its pid could then name another process.
  auto watched = platform::open_process(companion);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->wait(10ms), WaitOutcome::TimedOut);
  // SIGKILL leaves the manager no chance to clean up, so the companion's end cannot come from code
  // that runs in the manager on exit.
  ASSERT_EQ(::kill(manager, SIGKILL), 0);
  ASSERT_EQ(::waitpid(manager, nullptr, 0), manager);
  EXPECT_EQ(watched->wait(30s), WaitOutcome::Ended);
}

TEST(OpenProcess, FailsForAPidThatNamesNoProcess) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  pid_max_file >> pid_max;
  ASSERT_GT(pid_max, 0u);

  EXPECT_EQ(platform::open_process(0).error().code, EINVAL);
  // pid_max fits a pid but is not given out, so the search finds nothing. 0 and 0xFFFFFFFF, which
  // is -1 as a signed pid, are refused as invalid.
  EXPECT_EQ(platform::open_process(pid_max).error().code, ESRCH);
  EXPECT_EQ(platform::open_process(0xFFFFFFFFu).error().code, EINVAL);
}

TEST(OpenProcess, OpenedProcessThatIsNoChildHasNoExitStatus) {
  auto parent = platform::open_process(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(parent);
  // Exit statuses go to the parent alone, so this fails, while the wait below works for a process
  // that is no child.
  EXPECT_EQ(parent->exit_status().error().code, ECHILD);
  EXPECT_EQ(parent->wait(0ms), WaitOutcome::TimedOut);
}

TEST(OpenProcess, EmptyProcessRefusesEveryOperation) {
  // An empty process holds nothing to act on: the calls that return a result give EBADF, and the
  // close request gives plain false.
  platform::Process none;
  EXPECT_EQ(none.pid(), 0u);
  EXPECT_EQ(none.terminate(1).error().code, EBADF);
  EXPECT_EQ(none.wait(0ms).error().code, EBADF);
  EXPECT_EQ(none.exit_status().error().code, EBADF);
  EXPECT_FALSE(none.request_close());
}

}  // namespace
