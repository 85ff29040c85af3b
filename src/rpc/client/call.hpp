#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rpc/client/call_state.hpp"
#include "runtime/task.hpp"

namespace rpc::client_detail {

class SessionLease;

// The caller's side of one call on a session. Creating it sends the request;
// dropping it resets the stream unless the call is over, so an aborted
// caller never leaves its stream behind.
class Call {
 public:
  Call(std::shared_ptr<SessionLease> lease, std::string path, std::string framed_request,
       std::size_t max_message_size);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The call's next event; after CallEnd, CallEnd again. Throws
  // boost::system::system_error (operation_aborted) when the awaiting
  // coroutine is cancelled; no event is lost by that.
  runtime::Task<CallEvent> next();

 private:
  std::shared_ptr<SessionLease> lease_;
  std::shared_ptr<CallState> state_;
};

}  // namespace rpc::client_detail
