#pragma once

#include <string_view>

namespace runtime {

// Writes `line` and a newline to `fd` as one write, so lines of concurrent
// tasks never mix. A closed or missing stream is ignored: a reader that went
// away costs the line, never the process: the first line a thread writes
// leaves SIGPIPE blocked on that thread. A line longer than the
// pipe buffer may be split by the kernel when `fd` is a pipe; shorter lines
// never are. Every console line and fatal-check line of the process goes
// through here.
void write_line(int fd, std::string_view line);

// write_line() on standard output.
void print_line(std::string_view line);

// write_line() on standard error.
void eprint_line(std::string_view line);

}  // namespace runtime
