#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include "runtime/fatal.hpp"
#include "runtime/quote.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

constexpr int kExitError = 1;
constexpr int kExitPanic = 101;

void print_error_line(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int run_main(std::function<Task<std::expected<void, std::string>>()> main_flow) {
  std::optional<Runtime> runtime;
  try {
    try {
      runtime.emplace();
    } catch (const std::exception& error) {
      fatal("Failed building the Runtime", quote(error.what()));
    }
  } catch (const Panic&) {
    return kExitPanic;
  }

  try {
    auto result = runtime->block_on(main_flow());
    runtime.reset();
    if (!result) {
      print_error_line("Error: " + result.error());
      return kExitError;
    }
    return 0;
  } catch (const Panic&) {
    return kExitPanic;
  } catch (const std::exception& error) {
    print_error_line(error.what());
    return kExitPanic;
  } catch (...) {
    return kExitPanic;
  }
}

}  // namespace runtime
