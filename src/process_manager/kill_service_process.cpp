#include <cerrno>
#include <chrono>

#include "process_manager/launch.hpp"
#include "runtime/time.hpp"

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

runtime::Task<void> await_end(platform::ProcessHandle& handle, std::chrono::milliseconds limit) {
  constexpr auto kCheckEvery = std::chrono::milliseconds(2);
  const auto deadline = runtime::now() + limit;
  auto& process = handle.process();
  for (;;) {
    const auto ended = process.wait(std::chrono::milliseconds(0));
    if (!ended || *ended == platform::WaitOutcome::Ended) co_return;
    if (runtime::now() >= deadline) co_return;
    co_await runtime::sleep(kCheckEvery);
  }
}

}  // namespace process_manager
