/*
 * Exercises line output to raw descriptors through real pipes. Lines from concurrent writers must
 * arrive whole, and a pipe without a reader or a closed descriptor must neither end the process
 * nor spoil later output. The last test puts a dead pipe in place of standard error and expects a
 * fatal check to throw its panic all the same.
 */
#include "runtime/console_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fatal.hpp"

namespace {

// The prefix makes a line unique to its thread and index, so it can serve as a map key. Thread 3
// with index 2 gets 3 * 131 + 2 * 17 = 427 trailing x's.
std::string line_of(int thread, int index) {
  // Lengths vary from a few bytes to about a kilobyte, all below the pipe buffer.
  return "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " +
         std::string(static_cast<std::size_t>((thread * 131 + index * 17) % 1000), 'x');
}

TEST(Console, LinesOfManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 16;
  constexpr int kLines = 400;

  std::string received;
  // Must drain the pipe while the writers run: 6400 lines are far more than it holds, so the
  // writers would block and their join would never return.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, fd = fds[1]] {
      for (int i = 0; i < kLines; ++i) runtime::write_line(fd, line_of(t, i));
    });
  }
  for (auto& w : writers) w.join();
  // read() reports the end only once the write end is closed, so this comes after the writers are
  // joined and before the reader is.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<std::string, int> seen;
  std::size_t start = 0;
  while (start < received.size()) {
    const auto end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    ++seen[received.substr(start, end - start)];
    start = end + 1;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[line_of(t, i)], 1) << t << " " << i;
  }
}

TEST(Console, BrokenOrClosedStreamIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Without SIGPIPE handling this would end the test process.
  runtime::write_line(fds[1], "nobody reads this");
  close(fds[1]);
  runtime::write_line(fds[1], "this descriptor is closed");

  // A later line on a working stream still arrives whole.
  ASSERT_EQ(pipe(fds), 0);
  runtime::write_line(fds[1], "still here");
  close(fds[1]);
  char buffer[64] = {};
  // Ten characters plus the newline that write_line adds; the zeroed buffer supplies the
  // terminator for the string comparison.
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "still here\n");
  close(fds[0]);
}

TEST(Console, AFatalCheckOnABrokenStandardErrorStillOnlyPanics) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Kept so that standard error can be put back for the tests that follow.
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  // With SIGPIPE's default action in force this would end the test process.
  EXPECT_THROW(runtime::fatal("Failed to start beat_host.exe", "\"gone\""), runtime::Panic);
  EXPECT_THROW(runtime::fatal("no error value"), runtime::Panic);
  dup2(saved, STDERR_FILENO);
  close(saved);
}

}  // namespace
