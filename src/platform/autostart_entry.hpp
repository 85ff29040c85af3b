#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {

// Value types of the registry, as the autostart check tells them apart.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;

struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The per-user autostart folder, ~/.config/autostart in the profile folder;
// none when there is no profile folder.
std::optional<std::filesystem::path> default_autostart_dir();

// An autostart folder opened for reading; a folder that does not exist opens
// as one without entries. Value `name` stands for the entry "<name>.desktop".
class AutostartFolder {
 public:
  // Fails when `dir` exists but cannot be read as a folder.
  static std::expected<AutostartFolder, OsError> open(const std::filesystem::path& dir);

  AutostartFolder(AutostartFolder&& other) noexcept;
  AutostartFolder& operator=(AutostartFolder&& other) noexcept;
  ~AutostartFolder();

 protected:
  explicit AutostartFolder(int fd) : fd_(fd) {}
  // The entry's content, none when there is no entry. Fails for a name that
  // is not a plain file name (EINVAL) and for an entry that cannot be read.
  std::expected<std::optional<std::string>, OsError> read_entry(std::string_view name) const;

 private:
  int fd_ = -1;
};

// The run key: an entry with an Exec line is a text value (REG_SZ, the
// command); an entry without one is a value of a non-text type (REG_BINARY,
// the file's bytes).
class RunKey : public AutostartFolder {
 public:
  explicit RunKey(AutostartFolder folder) : AutostartFolder(std::move(folder)) {}

  // The value `name`, none when there is no entry; fails when the entry
  // cannot be read.
  std::expected<std::optional<RegistryValue>, OsError> query_value(std::string_view name) const;
};

// The approval key: the raw bytes that record whether an entry is switched
// off (Hidden=true or X-GNOME-Autostart-enabled=false).
class ApprovalKey : public AutostartFolder {
 public:
  explicit ApprovalKey(AutostartFolder folder) : AutostartFolder(std::move(folder)) {}

  // 12 bytes for entry `name`: 4 leading bytes, then 8 that are all zero
  // when it is enabled and not all zero when it is switched off. None when
  // there is no entry; fails when the entry cannot be read.
  std::expected<std::optional<std::vector<std::uint8_t>>, OsError> query_bytes(
      std::string_view name) const;
};

// Open the folder `dir` as the run or the approval key. A folder that does
// not exist is an empty key; one that exists but cannot be read fails.
std::expected<RunKey, OsError> open_run_key(const std::filesystem::path& dir);
std::expected<ApprovalKey, OsError> open_approval_key(const std::filesystem::path& dir);

}  // namespace platform
