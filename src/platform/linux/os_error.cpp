#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string OsError::text() const {
  return os_error_text(code);
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string message = strerror_r(code, buffer, sizeof buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, code);
}

OsError last_os_error() {
  return OsError{errno};
}

}  // namespace platform
