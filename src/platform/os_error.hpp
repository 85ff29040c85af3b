#pragma once

#include <string>

namespace platform {

// An error reported by the operating system, named by its errno-style code.
struct OsError {
  int code = 0;

  // The system's message for the code, then " (os error N)".
  std::string text() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

// The system's message for `code` with trailing white space removed, then
// " (os error N)". Never fails: an unknown code gets the system's generic text.
std::string os_error_text(int code);

// The calling thread's last OS error at this moment (errno).
OsError last_os_error();

}  // namespace platform
