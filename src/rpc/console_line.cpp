/*
 * Passes console lines to the runtime's line writer for standard output.
 */
#include "rpc/console_line.hpp"

#include <unistd.h>

#include "runtime/console_line.hpp"

namespace rpc {

void print_line(std::string_view line) {
  runtime::write_line(STDOUT_FILENO, line);
}

}  // namespace rpc
