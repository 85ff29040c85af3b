#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {

// The full path of the executable file of process `pid`. Fails when there is
// no such process (ENOENT), when it may not be inspected (EACCES), or when it
// has no executable file (a kernel thread, or a process that has ended).
std::expected<std::filesystem::path, OsError> process_image_path(std::uint32_t pid);

// The last component of that path, e.g. "hidbridge_host.exe". Fails as
// process_image_path does, and with ENOENT for a path without one.
std::expected<std::string, OsError> process_image_name(std::uint32_t pid);

// The arguments that process `pid` was started with, the program first.
// Fails as process_image_path does; a process that has ended has none.
std::expected<std::vector<std::string>, OsError> process_command_line(std::uint32_t pid);

// The full path of this program's own executable file.
std::expected<std::filesystem::path, OsError> current_exe();

}  // namespace platform
