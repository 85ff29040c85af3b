#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rpc/client/call_state.hpp"
#include "runtime/task.hpp"

namespace rpc::client_detail {

class SessionLease;
class Http2Session;

// The caller's side of one call on a session. Its first wait sends the
// request; dropping it resets the stream unless the call is over, so an
// aborted caller never leaves its stream behind.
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

  // For a unary call, in place of next(): waits for the end of the call and
  // gives its one message (if any) and outcome. Throws as next() does.
  runtime::Task<UnaryReply> unary_reply();

 private:
  runtime::Task<CallEvent> wait_event(bool unary);

  std::shared_ptr<SessionLease> lease_;
  std::shared_ptr<CallState> state_;
  bool started_ = false;  // the request has been handed to the session
  bool ended_ = false;    // the caller has seen the end: nothing to reset
};

}  // namespace rpc::client_detail
