#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/eventually.hpp"
#include "echo_service.hpp"
#include "rpc/server.hpp"
#include "runtime/runtime.hpp"

namespace rpc_test {

// Console lines a server printed, safe to collect from any thread.
class Lines {
 public:
  void add(std::string_view line);
  std::vector<std::string> all() const;
  // Waits (generously) until a line starts with `prefix`; gives that line.
  std::optional<std::string> wait_for(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Runs run_grpc_web_server with a router over `make_service` on a runtime of
// its own, on an ephemeral loopback port.
class TestServer {
 public:
  explicit TestServer(rpc::ServerLimits limits = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Probe& probe() { return *probe_; }
  // For a test that reads the probe after the server has stopped.
  std::shared_ptr<Probe> shared_probe() const { return probe_; }

 private:
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  Lines lines_;
  std::optional<runtime::Runtime> runtime_;
  std::uint16_t port_ = 0;
};

// The router of the test server: the echo service under "/rpc_test.Echo/".
std::shared_ptr<rpc::Service> make_echo_router(std::shared_ptr<Probe> probe);

using test_support::eventually;

}  // namespace rpc_test
