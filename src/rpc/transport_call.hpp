#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/notifier.hpp"
#include "rpc/server_call.hpp"

namespace rpc::detail {

// A reaction to a client's going, shared by the call that runs it and the
// watch that takes it back, so that it never runs once the watch is gone.
class GoneHook {
 public:
  explicit GoneHook(std::move_only_function<void()> react) : react_(std::move(react)) {}

  // Runs the reaction, unless it has run or been taken back.
  void run() {
    std::lock_guard lock(mutex_);
    if (auto react = std::exchange(react_, nullptr)) react();
  }
  // Once this returns, the reaction has run or never will.
  void take_back() {
    std::lock_guard lock(mutex_);
    react_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::move_only_function<void()> react_;
};

using GoneHooks = std::vector<std::shared_ptr<GoneHook>>;

// Runs the reactions taken from a call whose client has gone. Outside the
// connection's mutex: a reaction can wake task code.
inline void run_gone_hooks(const GoneHooks& hooks) {
  for (const auto& hook : hooks) hook->run();
}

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
  // Handler steps waiting in wait_client_gone(), and watches kept: while
  // there is one, the handler ends by itself once the client goes.
  int gone_watchers = 0;
  // The reactions of the watches, taken out and run when the client goes.
  GoneHooks gone_hooks;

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
  GoneWatch on_client_gone(std::move_only_function<void()> react) override;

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
