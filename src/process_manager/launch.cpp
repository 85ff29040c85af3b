#include "process_manager/launch.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "runtime/console_line.hpp"

namespace process_manager {

namespace {

// The errors by which a start refuses the tie (the child's death-signal set-up
// or its check that the starter still lives); a plain start never gives them
// for a program that can run.
bool tie_refused(const platform::OsError& error) {
  return error.code == ESRCH || error.code == EINVAL;
}

// Starts `path` tied to the manager's life. When the tie is refused, the
// companion is started untied and runs on outside the job, as a refused job
// assignment leaves it.
std::expected<platform::ProcessHandle, platform::OsError> start_in_job(
    const StartFunction& start, const std::filesystem::path& path) {
  auto started = start(path, kJobStart);
  if (started || !tie_refused(started.error())) return started;
  auto untied = start(path, platform::StartOptions{});
  if (untied) {
    runtime::eprint_line(fmt::format("将子进程加入 Job 失败: {}", started.error().text()));
  }
  return untied;
}

// The error of a failed plain start as its line shows it: a bare name that
// no search folder holds is "program not found".
std::string start_error_text(const std::filesystem::path& path, const platform::OsError& error) {
  if (error.code == ENOENT && !path.has_parent_path()) return "program not found";
  return error.text();
}

}  // namespace

std::optional<platform::ProcessHandle> launch_service_process(std::string_view name,
                                                              const LaunchSetup& setup) {
  const auto path = find_service_executable(name, setup.program_path);
  if (name == kElevatedExecutable) {
    auto started = start_in_job(setup.start_elevated, path);
    if (!started) return std::nullopt;
    return std::move(*started);
  }
  auto started = start_in_job(setup.start_standard, path);
  if (!started) {
    runtime::eprint_line(fmt::format("Failed to start service {}: {}", path.string(),
                                     start_error_text(path, started.error())));
    return std::nullopt;
  }
  runtime::print_line(fmt::format("Successfully started standard service {} with PID: {}",
                                  path.string(), started->pid()));
  return std::move(*started);
}

}  // namespace process_manager
