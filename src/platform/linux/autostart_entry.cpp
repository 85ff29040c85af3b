/*
 * Reads the .desktop files of an autostart folder as if they were registry values. Opening a key
 * opens the folder once and moves its descriptor into the key object; each query then reads and
 * parses the entry's file afresh, so nothing is cached between queries. A missing folder or entry
 * comes back as an empty optional, other failures as an OsError.
 */
#include "platform/autostart_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/files.hpp"
#include "platform/system.hpp"

namespace platform {

namespace {

// What the leading bytes of an approval value hold: enabled, or switched off.
constexpr std::uint8_t kApprovedMarker = 0x02;
constexpr std::uint8_t kSwitchedOffMarker = 0x03;

// The length 2 keeps the NUL in the search set; a bare literal would end before it. A slash would
// let a name such as "../x" lead out of the folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> default_autostart_dir() {
  auto profile = profile_folder();
  if (!profile) return std::nullopt;
  return *profile / ".config" / "autostart";
}

std::expected<AutostartFolder, OsError> AutostartFolder::open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return AutostartFolder(fd);
  // Descriptor -1 marks the missing folder, which read_entry answers with no entry. Other errors,
  // such as a path that is a plain file, are reported.
  if (errno == ENOENT) return AutostartFolder(-1);
  return std::unexpected(last_os_error());
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
AutostartFolder::AutostartFolder(AutostartFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

AutostartFolder& AutostartFolder::operator=(AutostartFolder&& other) noexcept {
  if (this != &other) {
    // With 5 held here and 7 in other, the inner exchange yields 7 and leaves -1 there, the outer
    // one stores 7 and hands the old 5 to UniqueFd.
    UniqueFd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

AutostartFolder::~AutostartFolder() {
  UniqueFd closed(fd_);
}

std::expected<std::optional<std::string>, OsError> AutostartFolder::read_entry(
    std::string_view name) const {
  // Checked before the folder, so a bad name gives EINVAL even when the folder is missing.
  if (!is_plain_name(name)) return std::unexpected(OsError{EINVAL});
  if (fd_ < 0) return std::nullopt;
  auto content = read_whole_file_at(fd_, std::string(name) + ".desktop");
  if (!content) {
    // The folder exists but the file does not, which is an ordinary answer and no failure.
    if (content.error().code == ENOENT) return std::nullopt;
    return std::unexpected(content.error());
  }
  return std::move(*content);
}

std::expected<std::optional<RegistryValue>, OsError> RunKey::query_value(
    std::string_view name) const {
  auto content = read_entry(name);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::nullopt;
  auto entry = parse_desktop_entry(**content);
  if (entry.exec) return RegistryValue{kRegSz, std::move(*entry.exec)};
  return RegistryValue{kRegBinary, std::move(**content)};
}

std::expected<std::optional<std::vector<std::uint8_t>>, OsError> ApprovalKey::query_bytes(
    std::string_view name) const {
  auto content = read_entry(name);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::nullopt;
  auto entry = parse_desktop_entry(**content);
  bool switched_off = entry.hidden || entry.autostart_disabled;
  std::vector<std::uint8_t> bytes(12, 0);
  bytes[0] = switched_off ? kSwitchedOffMarker : kApprovedMarker;
  // Sets the first of the eight bytes that tell the state, so an entry switched off reads 03 00 00
  // 00 01 and seven zeros, and an enabled one 02 and eleven zeros.
  if (switched_off) bytes[4] = 1;
  return bytes;
}

std::expected<RunKey, OsError> open_run_key(const std::filesystem::path& dir) {
  auto folder = AutostartFolder::open(dir);
  if (!folder) return std::unexpected(folder.error());
  return RunKey(std::move(*folder));
}

std::expected<ApprovalKey, OsError> open_approval_key(const std::filesystem::path& dir) {
  auto folder = AutostartFolder::open(dir);
  if (!folder) return std::unexpected(folder.error());
  return ApprovalKey(std::move(*folder));
}

}  // namespace platform
