#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace companions {

// The companion's record of what it received: one line per event, stamped
// with the monotonic clock's seconds (the same clock in every process).
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // From now on also appends each line to the file at `path`, creating it.
  // Fails when it cannot be opened for appending.
  std::expected<void, std::string> open(const std::filesystem::path& path);

  // Writes "<seconds> <line>" to standard error and to the record file, each
  // with a single write, so lines of concurrent calls never mix.
  void record(std::string_view line) const;

 private:
  int fd_ = -1;
};

}  // namespace companions
