/*
 * Writes the line to standard error before throwing, so it appears even when the Panic is
 * swallowed, and whoever catches one need not print it.
 */
#include "runtime/fatal.hpp"

#include <unistd.h>

#include <string>

#include "runtime/console_line.hpp"

namespace runtime {

void fatal(std::string_view message) {
  std::string line(message);
  write_line(STDERR_FILENO, line);
  throw Panic(line);
}

void fatal(std::string_view message, std::string_view error_debug_form) {
  std::string line(message);
  line += ": ";
  line += error_debug_form;
  write_line(STDERR_FILENO, line);
  throw Panic(line);
}

}  // namespace runtime
