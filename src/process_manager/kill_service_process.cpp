#include <cerrno>
#include <chrono>

#include "process_manager/launch.hpp"

namespace process_manager {

std::expected<void, platform::OsError> kill_service_process(platform::ProcessHandle& handle) {
  auto& process = handle.process();
  auto terminated = process.terminate(kTerminatedExitCode);
  if (terminated || handle.kind() == platform::ProcessHandle::Kind::Elevated) return terminated;
  // The child has ended and was already reaped.
  if (terminated.error().code == ESRCH) return {};
  if (terminated.error().code == EPERM) {
    // A refusal is no failure for a process that has ended anyway; one that
    // still runs was not killed.
    auto ended = process.wait(std::chrono::milliseconds(0));
    if (ended && *ended == platform::WaitOutcome::Ended) return {};
  }
  return terminated;
}

}  // namespace process_manager
