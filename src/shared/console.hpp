#pragma once

#include <string_view>

namespace shared {

// Writes `line` and a newline to standard output as one write, so lines of
// concurrent tasks never mix. A closed or missing stream is ignored.
void print_line(std::string_view line);

// The same on standard error.
void eprint_line(std::string_view line);

// The same on any file descriptor. A line longer than the pipe buffer may be
// split by the kernel when `fd` is a pipe; shorter lines never are.
void write_line(int fd, std::string_view line);

}  // namespace shared
