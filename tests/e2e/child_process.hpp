#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
// A program started by a test, with its standard output and error captured.
// Its standard input is the null device. Destroying it kills the program if
// it still runs and reaps it.
class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; throws std::system_error when it cannot.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Sends `signal` to the program.
  void send_signal(int signal) const;

  // Whether the program has installed a handler for `signal`.
  bool catches(int signal) const;

  // Whether the process now runs the program file at `path` (it may first
  // run a launcher that executes it in its place).
  bool runs(const std::string& path) const;

  // Waits up to `timeout` for the program to end and gives its exit code, or
  // 128 + the signal that ended it; none when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // What the program wrote so far (all of it once wait() gave its code).
  std::string out() const;
  std::string err() const;

  // What the program wrote to its standard output from byte `offset` on, for
  // a test that follows a long output without copying all of it each time.
  std::string out_from(std::size_t offset) const;

 private:
  struct Streams;

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::unique_ptr<Streams> streams_;
};

// The command line that runs `argv` through isolated_run.sh with `home_dir`
// as the user's home folder, in a network namespace of its own.
std::vector<std::string> isolated(const std::string& home_dir, std::vector<std::string> argv);

using test_support::eventually;
