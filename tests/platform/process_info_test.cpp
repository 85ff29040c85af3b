/*
 * Looks up the image path, image name and command line of processes by pid: first this test
 * program, then a forked child that turns into another program, then pids that no process holds.
 */
#include "platform/process_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/support.hpp"

namespace {

TEST(ProcessInfo, OwnImageIsTheRunningTestProgram) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));

  auto pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(platform::process_image_path(pid), *exe);
  EXPECT_EQ(platform::process_image_name(pid), exe->filename().string());
}

TEST(ProcessInfo, NameAndCommandLineOfAnotherProgram) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto pid = static_cast<std::uint32_t>(child);
  // Until the exec takes effect, the child still carries this program's name, so the command line
  // is compared only after "sleep" has shown up.
  EXPECT_TRUE(test_support::wait_until([&] {
    auto name = platform::process_image_name(pid);
    return name && *name == "sleep";
  }));
  EXPECT_EQ(platform::process_command_line(pid), (std::vector<std::string>{"sleep", "1000"}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessInfo, ProcessThatDoesNotExistHasNoNameOrCommandLine) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  pid_max_file >> pid_max;
  // Linux hands out pids below pid_max: with 32768, the highest is 32767.
  for (std::uint32_t pid : {0u, pid_max}) {
    EXPECT_EQ(platform::process_image_name(pid).error().code, ENOENT) << pid;
    EXPECT_EQ(platform::process_command_line(pid).error().code, ENOENT) << pid;
  }
}

}  // namespace
