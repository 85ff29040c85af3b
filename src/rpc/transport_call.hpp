#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "rpc/notifier.hpp"
#include "rpc/server_call.hpp"

namespace rpc::detail {

// One request as its connection keeps it: the body read ahead of the
// handler and how far the response has gone. Guarded by the connection's
// mutex.
struct CallState {
  RequestHead head;
  std::string body;
  bool body_ended = false;
  bool discard_body = false;  // nobody reads it any more
  bool started = false;
  bool ended = false;  // the whole response is queued
  bool gone = false;   // the client went away, or the stream closed
  // Handler steps waiting in wait_client_gone(): while there is one, the
  // handler ends by itself once the client goes.
  int gone_watchers = 0;

  // Whether a handler still running when the client goes must be aborted:
  // ending by itself costs far less than unwinding every frame it awaits in.
  bool needs_abort_when_gone() const { return gone_watchers == 0; }
};

// What the HTTP/1.1 and HTTP/2 calls share: the body as it arrives and the
// state of the exchange. `changed` is notified on every change of `state`.
class TransportCall : public ServerCall {
 public:
  TransportCall(std::mutex& mutex, CallState& state, Notifier& changed)
      : mutex_(mutex), state_(state), changed_(changed) {}

  const RequestHead& head() const override { return state_.head; }
  runtime::Task<std::expected<std::optional<std::string>, Status>> read_body() override;
  bool response_started() const override;
  bool client_gone() const override;
  runtime::Task<void> wait_client_gone() override;

 protected:
  // With the mutex held: `bytes` of body were handed to the handler.
  virtual void body_taken_locked(std::size_t bytes) = 0;
  // After that, with the mutex released.
  virtual void body_taken() = 0;

  std::mutex& mutex_;
  CallState& state_;
  Notifier& changed_;
};

}  // namespace rpc::detail
