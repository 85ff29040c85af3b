#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rpc {

// Why a channel could not reach its service. Its display text is the short
// "transport error"; the cause says what went wrong, for diagnosis.
class TransportError {
 public:
  explicit TransportError(std::string cause) : cause_(std::move(cause)) {}

  static constexpr std::string_view text() { return "transport error"; }
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

}  // namespace rpc
