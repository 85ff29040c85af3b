/*
 * Passes console lines to runtime::write_line with the descriptor of standard output or standard
 * error.
 */
#include "shared/console.hpp"

#include <unistd.h>

#include "runtime/console_line.hpp"

namespace shared {

void print_line(std::string_view line) {
  runtime::write_line(STDOUT_FILENO, line);
}

void eprint_line(std::string_view line) {
  runtime::write_line(STDERR_FILENO, line);
}

}  // namespace shared
