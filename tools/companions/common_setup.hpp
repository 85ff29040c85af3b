#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder.hpp"
#include "script.hpp"

namespace companions {

// What every companion takes from its script: a delay before it listens, a
// record file, and methods that answer with a fixed failure.
class CommonSetup {
 public:
  // `methods` are the companion's method names that `fail` may name.
  explicit CommonSetup(std::vector<std::string_view> methods);
  CommonSetup(const CommonSetup&) = delete;
  CommonSetup& operator=(const CommonSetup&) = delete;

  // Adds the keys start_delay_ms, record and fail; they write into this object.
  void add_keys(KeyHandlers& keys);

  std::chrono::milliseconds start_delay() const { return start_delay_; }
  const Recorder& recorder() const { return recorder_; }

  // The status with which every call of `method` answers at once, if any.
  std::optional<grpc::Status> failure(std::string_view method) const;

 private:
  std::vector<std::string_view> methods_;
  std::chrono::milliseconds start_delay_{0};
  Recorder recorder_;
  std::map<std::string, grpc::Status, std::less<>> failures_;
};

}  // namespace companions
