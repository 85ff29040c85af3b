/*
 * Looks up the user's home folder in the password database and supplies the fixed version number
 * for this system.
 */
#include "platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

std::optional<std::filesystem::path> profile_folder() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    // ERANGE means the entry did not fit, so the lookup repeats with twice the space.
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry is no error: the call returns 0 and leaves found null.
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::uint32_t> os_major_version() {
  return 10;
}

}  // namespace platform
