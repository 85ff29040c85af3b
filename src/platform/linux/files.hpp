#pragma once

#include <expected>
#include <string>

#include "platform/os_error.hpp"

namespace platform {

// The whole content of the file at `path` (read to its end, also for /proc
// files whose size reads as 0), or the error of opening or reading it.
std::expected<std::string, OsError> read_whole_file(const std::string& path);

// The same for the file `name` inside the open directory `dir_fd`.
std::expected<std::string, OsError> read_whole_file_at(int dir_fd, const std::string& name);

// The target of the symbolic link at `path`, whatever its length.
std::expected<std::string, OsError> read_link(const std::string& path);

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

}  // namespace platform
