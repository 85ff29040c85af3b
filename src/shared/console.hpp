#pragma once

#include <string_view>

namespace shared {

// Writes `line` and a newline to standard output as one write (see
// runtime::write_line): lines never mix, a closed stream is ignored.
void print_line(std::string_view line);

// The same on standard error.
void eprint_line(std::string_view line);

}  // namespace shared
