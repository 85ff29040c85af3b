#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace process_manager {

// The subfolder in which companions are looked for beside the program.
inline constexpr std::string_view kExecutableSubfolder = "exe";
// The one companion that is started "elevated" (exact name, case included).
inline constexpr std::string_view kElevatedExecutable = "sysstat_host.exe";
// The exit code that a terminated companion is given.
inline constexpr std::uint32_t kTerminatedExitCode = 1;

// JOB_OBJECT: every companion is tied to the manager's life, so that it ends
// when the manager ends, however that happens. Here the tie is made by the
// start itself.
inline constexpr platform::StartOptions kJobStart{.tie_to_parent = true};

using StartFunction = std::function<std::expected<platform::ProcessHandle, platform::OsError>(
    const std::filesystem::path&, const platform::StartOptions&)>;

// Where companions are looked for and how they are started. Tests hand in
// their own program path (and may replace the starts).
struct LaunchSetup {
  // The manager's own executable file; none when it cannot be known.
  std::optional<std::filesystem::path> program_path;
  StartFunction start_standard = platform::start_process;
  StartFunction start_elevated = platform::start_elevated;

  // The manager's own executable and the platform's starts.
  static LaunchSetup process_wide();
};

// The path to start for the bare file name `name`: the first that exists of
// the program folder's `name`, its "exe" subfolder's `name` and the "exe"
// subfolder of the program folder's grandparent; `name` itself when none
// exists (or the program path is unknown), left to the start's own search.
std::filesystem::path find_service_executable(
    std::string_view name, const std::optional<std::filesystem::path>& program_path);

// Finds and starts the companion `name` tied to the manager's life and writes
// the start's console line. sysstat_host.exe gives an Elevated handle, every
// other name a Standard one. None when nothing could be started.
std::optional<platform::ProcessHandle> launch_service_process(std::string_view name,
                                                              const LaunchSetup& setup);

// Ends the companion at once, without waiting for it. A Standard companion
// that has already ended counts as ended; one that still runs and that the
// system refuses to end is a failure, as is every failure of an Elevated one.
std::expected<void, platform::OsError> kill_service_process(platform::ProcessHandle& handle);

// Gives a companion that was just killed up to `limit` to end, checking now
// and then without holding a thread, so that dropping its handle afterwards
// reaps it instead of leaving a zombie and its descriptor behind until some
// later start. Gives up quietly when it has not ended by then.
runtime::Task<void> await_end(platform::ProcessHandle& handle, std::chrono::milliseconds limit);

}  // namespace process_manager
