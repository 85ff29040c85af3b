/*
 * Reports whether auto-start is on by combining two reads below one directory: the entry in the
 * run key, then its approval value. The overload without arguments supplies the platform's sources
 * to the one that does the work. Failing to get the executable path, the directory or the run key
 * is an error; trouble after that point becomes a plain true or false.
 */
#include <algorithm>
#include <cerrno>

#include "autostart/autostart.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/process_info.hpp"

namespace autostart {

namespace {

// The registry's text types: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ.
bool is_text_type(std::uint32_t type) {
  return type == platform::kRegSz || type == 2 || type == 7;
}

AutostartError check_failed(const platform::OsError& error) {
  return AutostartError{"Failed to check auto-start status: " + error.text()};
}

// A missing, unreadable or non-text value is simply no entry.
bool is_present(const platform::RunKey& run) {
  const auto value = run.query_value(kEntryName);
  return value && *value && is_text_type((*value)->type);
}

// The entry counts as approved whenever its approval cannot be read.
bool is_approved_in(const std::filesystem::path& dir) {
  const auto approval_key = platform::open_approval_key(dir);
  if (!approval_key) return true;
  const auto approval = approval_key->query_bytes(kEntryName);
  return !approval || !*approval || is_approved(**approval);
}

}  // namespace

bool is_approved(const std::vector<std::uint8_t>& approval) {
  // The size test keeps end() - 8 inside the vector. With 12 bytes, indexes 4 to 11 must all be
  // zero and the first four are ignored.
  if (approval.size() < 8) return true;
  return std::all_of(approval.end() - 8, approval.end(), [](std::uint8_t b) { return b == 0; });
}

std::expected<bool, AutostartError> check_autostart(
    const ExePathQuery& current_exe, const std::optional<std::filesystem::path>& autostart_dir) {
  // Only a failure matters here: the path is not compared with the entry.
  if (auto exe = current_exe(); !exe) {
    return std::unexpected(AutostartError{"Failed to get current exe path: " + exe.error().text()});
  }
  if (!autostart_dir) return std::unexpected(check_failed(platform::OsError{ENOENT}));
  const auto run = platform::open_run_key(*autostart_dir);
  if (!run) return std::unexpected(check_failed(run.error()));
  // The approval is read only when an entry is present.
  return is_present(*run) && is_approved_in(*autostart_dir);
}

std::expected<bool, AutostartError> check_autostart() {
  return check_autostart(platform::current_exe, platform::default_autostart_dir());
}

}  // namespace autostart
