#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "process_manager/kill_process_on_port.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console_line.hpp"
#include "runtime/time.hpp"
#include "server/error_status.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

namespace {

// The exit is timed and not tied to the reply having been sent, so this delay is what gives the
// reply time to leave.
constexpr auto kExitDelay = std::chrono::milliseconds(100);

// Ends the process shortly after Shutdown has replied. _exit because static
// destructors must not run beside live worker threads.
runtime::Task<void> delayed_process_exit() {
  co_await runtime::sleep(kExitDelay);
  runtime::print_line("Exiting process with code 0");
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

Outcome<pb::Empty> MyOndaraManager::is_running(pb::Empty) const {
  co_return pb::Empty{};
}

Outcome<pb::GetVersionResponse> MyOndaraManager::get_version(pb::Empty) const {
  const auto& version = context_.version;
  std::string full_version = version.base_version + "-" + version.git_hash;
  pb::GetVersionResponse reply;
  reply.set_base_version(version.base_version);
  reply.set_git_hash(version.git_hash);
  reply.set_full_version(full_version);
  reply.set_transport("Web");
  runtime::print_line(
      fmt::format("[MyOndaraManager] 🔍 Get Version Success! Version: {}", full_version));
  co_return reply;
}

Outcome<pb::KillProcessOnPortResponse> MyOndaraManager::kill_process_on_port(
    pb::KillProcessOnPortRequest request) const {
  const std::uint32_t port = request.port();
  const bool force = request.force();
  runtime::print_line(fmt::format(
      "[MyOndaraManager] Received KillProcessOnPort request: port={}, force={}", port, force));
  auto outcome = co_await runtime::spawn_blocking(
      [port, force] { return process_manager::kill_process_on_port(port, force); });
  if (!outcome) co_return std::unexpected(join_error_status(outcome.error()));
  const auto& result = *outcome;
  runtime::print_line(
      fmt::format("[MyOndaraManager] KillProcessOnPort completed: success={}, message={}",
                  result.success, result.message));
  pb::KillProcessOnPortResponse reply;
  reply.set_success(result.success);
  reply.set_message(result.message);
  for (const auto& process : result.killed_processes) {
    auto* entry = reply.add_killed_processes();
    entry->set_pid(process.pid);
    entry->set_name(process.name);
    entry->set_command_line(process.command_line);
  }
  co_return reply;
}

Outcome<pb::ShutdownResponse> MyOndaraManager::shutdown(pb::Empty) const {
  runtime::print_line("Shutdown requested. Exiting process immediately.");
  pb::ShutdownResponse reply;
  reply.set_message("Server shutting down.");
  runtime::spawn(delayed_process_exit());
  co_return reply;
}

}  // namespace server
