#pragma once

#include <string_view>

namespace rpc {

// Writes `line` and a newline to standard output with one write, so the lines
// of concurrent tasks never mix. A closed or missing stream is ignored.
void print_line(std::string_view line);

}  // namespace rpc
