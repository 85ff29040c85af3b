#include "process_manager/kill_process_on_port.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>

#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/tcp_table.hpp"
#include "runtime/quote.hpp"

namespace process_manager {

namespace {

using platform::IpFamily;
using platform::TcpRows;

// How long a process asked to end gets before it is terminated.
constexpr std::chrono::milliseconds kCloseWait{2000};
// How long a terminated process gets to go, so that its port is free on return.
constexpr std::chrono::milliseconds kTerminateWait{2000};
constexpr std::uint32_t kTerminatedExitCode = 1;

// The holders of the port's listeners or, when none listens, of any of its
// endpoints, ascending. Rows that no process holds (a connection in
// TIME_WAIT) name nothing to end and are left out. Each table is read once:
// its listeners are among all of its rows.
std::expected<std::vector<std::uint32_t>, std::string> owners_of(std::uint32_t port) {
  if (port > 65535) return std::unexpected(fmt::format("Invalid port: {}", port));
  std::vector<std::uint32_t> listening, any;
  for (IpFamily family : {IpFamily::V4, IpFamily::V6}) {
    auto table = platform::tcp_table(family, TcpRows::All, static_cast<std::uint16_t>(port));
    if (!table) {
      return std::unexpected(fmt::format("GetExtendedTcpTable({}) failed: {}",
                                         family == IpFamily::V4 ? "v4" : "v6",
                                         table.error().text()));
    }
    for (const auto& row : *table) {
      if (row.listening) listening.push_back(row.pid);
      any.push_back(row.pid);
    }
  }
  auto pids = listening.empty() ? std::move(any) : std::move(listening);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::erase(pids, 0u);
  return pids;
}

// Ends one process; the error text says why it could not be ended.
std::expected<void, std::string> end_process(std::uint32_t pid, bool force) {
  auto process = platform::open_process(pid);
  if (!process)
    return std::unexpected(fmt::format("OpenProcess failed: {}", process.error().text()));
  if (!force && process->request_close()) {
    auto waited = process->wait(kCloseWait);
    if (waited && *waited == platform::WaitOutcome::Ended) return {};
  }
  auto terminated = process->terminate(kTerminatedExitCode);
  // ESRCH: it ended and was reaped meanwhile, which is what was wanted.
  if (!terminated && terminated.error().code != ESRCH) {
    return std::unexpected(fmt::format("TerminateProcess failed: {}", terminated.error().text()));
  }
  (void)process->wait(kTerminateWait);
  return {};
}

}  // namespace

KillProcessResult kill_process_on_port(std::uint32_t port, bool force) {
  auto pids = owners_of(port);
  if (!pids) {
    return {false, fmt::format("Failed to find processes on port {}: {}", port, pids.error()), {}};
  }

  std::vector<ProcessInfo> processes;
  for (std::uint32_t pid : *pids) {
    auto name = platform::process_image_name(pid);
    processes.push_back({pid, name ? *name : "Unknown", ""});
  }
  if (processes.empty()) {
    return {true, fmt::format("No processes found running on port {}", port), {}};
  }

  std::vector<ProcessInfo> ended;
  std::vector<std::string> failures;
  for (auto& process : processes) {
    auto outcome = end_process(process.pid, force);
    if (outcome) {
      ended.push_back(std::move(process));
    } else {
      failures.push_back(
          fmt::format("{} (PID: {}): {}", process.name, process.pid, outcome.error()));
    }
  }

  if (!failures.empty()) {
    return {false,
            fmt::format("Killed {} processes, but failed to kill {}: {}", ended.size(),
                        failures.size(), fmt::join(failures, ", ")),
            std::move(ended)};
  }
  return {true, fmt::format("Successfully killed {} processes on port {}", ended.size(), port),
          std::move(ended)};
}

std::string debug_form(const ProcessInfo& info) {
  return fmt::format("ProcessInfo {{ pid: {}, name: {}, command_line: {} }}", info.pid,
                     runtime::quote(info.name), runtime::quote(info.command_line));
}

std::string debug_form(const KillProcessResult& result) {
  std::vector<std::string> processes;
  for (const auto& info : result.killed_processes) processes.push_back(debug_form(info));
  return fmt::format("KillProcessResult {{ success: {}, message: {}, killed_processes: [{}] }}",
                     result.success, runtime::quote(result.message), fmt::join(processes, ", "));
}

}  // namespace process_manager
