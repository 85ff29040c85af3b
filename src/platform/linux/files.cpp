/*
 * Reads files and symbolic links whole, without asking for their size first: reading goes on until
 * the system reports the end, and a link buffer grows until the target fits. UniqueFd closes the
 * descriptor on every return path.
 */
#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The old descriptor moves into a temporary that closes it at the end of this block, when fd_
    // already holds the new one.
    UniqueFd old(std::exchange(fd_, other.release()));
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

namespace {

std::expected<std::string, OsError> read_to_end(const UniqueFd& fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<std::string, OsError> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_os_error());
  return read_to_end(fd);
}

// The directory descriptor remains the caller's and is not closed here.
std::expected<std::string, OsError> read_whole_file_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_os_error());
  return read_to_end(fd);
}

std::expected<std::string, OsError> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(last_os_error());
    // readlink cuts a long target silently, so a result that fills the buffer may be incomplete. A
    // target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace platform
