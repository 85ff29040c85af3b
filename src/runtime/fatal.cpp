#include "runtime/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace runtime {

namespace {

// One write for the whole line, so lines of concurrent tasks never mix. A
// closed or missing stream is no error.
void write_line(const std::string& line) {
  std::string out = line + "\n";
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void fatal(std::string_view message) {
  std::string line(message);
  write_line(line);
  throw Panic(line);
}

void fatal(std::string_view message, std::string_view error_debug_form) {
  std::string line(message);
  line += ": ";
  line += error_debug_form;
  write_line(line);
  throw Panic(line);
}

}  // namespace runtime
