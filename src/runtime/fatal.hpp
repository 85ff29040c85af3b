#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {

// Thrown by fatal(): ends a spawned task (which then joins as panicked with
// this message) or, in the main flow, the process with exit code 101.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// Prints `message` as one line on standard error and throws Panic with it.
[[noreturn]] void fatal(std::string_view message);

// The same for a failed result: the line and the panic's message are
// `message`, ": " and `error_debug_form`.
[[noreturn]] void fatal(std::string_view message, std::string_view error_debug_form);

}  // namespace runtime
