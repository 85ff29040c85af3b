/*
 * Formats each event as one complete line before any output, then sends it to standard error and,
 * once open() has succeeded, to the record file.
 */
#include "recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace companions {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto written = ::write(fd, text.data(), text.size());
    // A signal before any byte was written only means trying again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Recorder::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open record file {}: {}", path.string(), std::strerror(errno)));
  }
  // The old file is closed only now, so a failed open leaves it in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void Recorder::record(std::string_view line) const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut to six padded digits of microseconds: 5 s and 42000 ns give 5.000042.
  auto text = fmt::format("{}.{:06} {}\n", now.tv_sec, now.tv_nsec / 1000, line);
  write_all(STDERR_FILENO, text);
  if (fd_ >= 0) write_all(fd_, text);
}

}  // namespace companions
