#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/store_error.hpp"
#include "platform/os_error.hpp"
#include "runtime/task.hpp"

namespace autostart {

// Why the autostart state could not be read; `text` is what a caller shows.
struct AutostartError {
  std::string text;
};

// The name of the manager's autostart entry.
inline constexpr const char* kEntryName = "OndaraManager";

// Gives the program's own executable path, or why it cannot.
using ExePathQuery = std::function<std::expected<std::filesystem::path, platform::OsError>()>;

// Whether the user's autostart entry "OndaraManager" in `autostart_dir` is
// present as a text value and not switched off. Fails with "Failed to get
// current exe path: ..." when `current_exe` fails and "Failed to check
// auto-start status: ..." when the folder cannot be read (none: there is no
// autostart folder to read). Reads only; runs in the calling task.
std::expected<bool, AutostartError> check_autostart(
    const ExePathQuery& current_exe, const std::optional<std::filesystem::path>& autostart_dir);

// The same for this program and the user's own autostart folder.
std::expected<bool, AutostartError> check_autostart();

// Whether an approval value leaves its entry enabled: a value shorter than
// 8 bytes does, a longer one does when its last 8 bytes are all zero.
bool is_approved(const std::vector<std::uint8_t>& approval);

// Records the user's choice as "autostart_enabled" = "true" or "false" in
// the store "autostart.db" below `data_dir`; fails as db::insert_item does.
runtime::Task<std::expected<void, db::StoreError>> save_autostart_flag(
    std::filesystem::path data_dir, bool enabled);

}  // namespace autostart
