#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

// The gRPC status codes, with their wire numbers.
enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The outcome of a call: a code, a message for people, and any custom
// metadata (header name and value pairs) that came with it.
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;

  Status() = default;
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

  bool ok() const { return code == StatusCode::Ok; }

  static Status invalid_argument(std::string m) {
    return {StatusCode::InvalidArgument, std::move(m)};
  }
  static Status internal(std::string m) { return {StatusCode::Internal, std::move(m)}; }
  static Status unimplemented(std::string m = {}) {
    return {StatusCode::Unimplemented, std::move(m)};
  }
};

}  // namespace rpc
