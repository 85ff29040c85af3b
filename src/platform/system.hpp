#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// The current user's profile folder: the home folder that the password
// database gives for the user. None when the user has no entry or no home.
std::optional<std::filesystem::path> profile_folder();

// The major version of the operating system in the numbering the manager's
// version checks use, or none when the query fails. This system reports 10,
// a supported modern one.
std::optional<std::uint32_t> os_major_version();

// The version class of a major version: 0 for 10 and later, 1 for 1 to 9,
// 3 when the query failed or gave 0.
std::uint8_t os_version_class(std::optional<std::uint32_t> major);

}  // namespace platform
