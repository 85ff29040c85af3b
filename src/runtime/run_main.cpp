/*
 * Turns the outcome of the program's main coroutine into an exit code. Both entry points build the
 * runtime and pass it to run_flow(), which lets no exception out; run_main() then destroys the
 * runtime, while run_main_and_exit() leaves it alive and ends the process.
 */
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "runtime/console_line.hpp"
#include "runtime/fatal.hpp"
#include "runtime/quote.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

constexpr int kExitError = 1;
constexpr int kExitPanic = 101;

void print_error_line(const std::string& text) {
  write_line(STDERR_FILENO, text);
}

}  // namespace

namespace {

// Runs `main_flow` on `runtime` and gives the exit code; the runtime is left
// to the caller.
int run_flow(Runtime& runtime,
             const std::function<Task<std::expected<void, std::string>>()>& main_flow) {
  try {
    auto result = runtime.block_on(main_flow());
    if (!result) {
      print_error_line("Error: " + result.error());
      return kExitError;
    }
    return 0;
  } catch (const Panic&) {
    // fatal() has already printed the message.
    return kExitPanic;
  } catch (const std::exception& error) {
    print_error_line(error.what());
    return kExitPanic;
  } catch (...) {
    return kExitPanic;
  }
}

// Turns a failed construction into a Panic whose line is already printed, so callers only have to
// pick the exit code.
void build_runtime(std::optional<Runtime>& runtime) {
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    fatal("Failed building the Runtime", quote(error.what()));
  }
}

}  // namespace

int run_main(std::function<Task<std::expected<void, std::string>>()> main_flow) {
  std::optional<Runtime> runtime;
  try {
    build_runtime(runtime);
  } catch (const Panic&) {
    return kExitPanic;
  }
  const int code = run_flow(*runtime, main_flow);
  runtime.reset();
  return code;
}

void run_main_and_exit(std::function<Task<std::expected<void, std::string>>()> main_flow,
                       std::function<int(int)> adjust_code) {
  std::optional<Runtime> runtime;
  try {
    build_runtime(runtime);
  } catch (const Panic&) {
    ::_exit(kExitPanic);
  }
  int code = run_flow(*runtime, main_flow);
  if (adjust_code) code = adjust_code(code);
  // Comes after adjust_code, so that blocking work handed over by it is waited for too.
  runtime->wait_for_blocking_work();
  // _exit() skips the stdio flush of a normal exit; buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace runtime
