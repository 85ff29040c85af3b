#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace companions_test {

// Moves this process into a network namespace of its own whose loopback is
// up, so that the simulators' fixed ports meet nothing outside the test. Call
// it before any thread exists. Returns why it could not, or an empty text.
std::string enter_private_network();

// One simulator process, started from the build's exe/ folder with its script
// (none when `script` is empty), its standard error kept in a file.
class Simulator {
 public:
  Simulator(std::string_view executable, std::string_view script_variable,
            std::string_view script = {});
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  // Kills the process if it still runs.
  ~Simulator();

  // Sends `signal` and waits for the end; returns the wait status.
  int stop(int signal);

  // Waits for the process to end by itself; the wait status, or none when it
  // still runs after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // What the process wrote on standard error so far.
  std::string error_output() const;

  // A folder of this simulator's own, for files its script names.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

// A channel to 127.0.0.1:`port` that retries quickly while nothing listens.
std::shared_ptr<grpc::Channel> channel_to(std::uint16_t port);

// True when `channel` connects within `timeout`.
bool connects_within(grpc::Channel& channel, std::chrono::milliseconds timeout);

// The whole content of a text file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace companions_test
