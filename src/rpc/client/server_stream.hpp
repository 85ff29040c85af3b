#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace rpc {

namespace client_detail {
class Call;
}

// The reply stream of a server-streaming call. Dropping it before its end
// resets the call's stream, which ends the call at the service.
class ServerStream {
 public:
  // A stream over `call`; without one, a stream that has already ended
  // cleanly.
  explicit ServerStream(std::unique_ptr<client_detail::Call> call);
  ServerStream(ServerStream&&) noexcept;
  ServerStream& operator=(ServerStream&&) noexcept;
  ~ServerStream();

  // The next reply message; none once the stream ended with status OK; an
  // error item when it failed (an error status, a lost connection, a broken
  // frame), and none after that.
  runtime::Task<std::optional<std::expected<std::string, Status>>> next();

 private:
  std::unique_ptr<client_detail::Call> call_;
};

}  // namespace rpc
