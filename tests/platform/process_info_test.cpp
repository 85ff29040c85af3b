/*
 * Compares what the platform reports about a process, by pid, with facts known in advance: the
 * test program itself, a shell started with a fixed command line, and pids that name no process.
 */
#include "platform/process_info.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  // The program says when it runs: its image shows before its command line
  // during the exec, so a read then would race the kernel.
  int ready[2];
  int hold[2];
  // The ends not needed close at the exec. The copies made by dup2 do not carry the flag and stay
  // open as the shell's input and output.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // Both commands are built into the shell, so its image stays the same while it blocks on the
  // read until hold is closed.
  const char* script = "echo ready; read ignored";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(hold[0], 0);
    ::dup2(ready[1], 1);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char said[6] = {};
  EXPECT_EQ(::read(ready[0], said, sizeof said), static_cast<ssize_t>(sizeof said));
  ::close(ready[0]);

  auto pid = static_cast<std::uint32_t>(child);
  // /bin/sh is often a link, and the image name is that of its target.
  EXPECT_EQ(platform::process_image_name(pid),
            std::filesystem::canonical("/bin/sh").filename().string());
  EXPECT_EQ(platform::process_command_line(pid), (std::vector<std::string>{"sh", "-c", script}));
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessInfo, ProcessThatDoesNotExistHasNoNameOrCommandLine) {
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 0;
  pid_max_file >> pid_max;
  // Pids stay below pid_max, so that value is free.
  for (std::uint32_t pid : {0u, pid_max}) {
    EXPECT_EQ(platform::process_image_name(pid).error().code, ENOENT) << pid;
    EXPECT_EQ(platform::process_command_line(pid).error().code, ENOENT) << pid;
  }
}

}  // namespace
