#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "rpc/request_head.hpp"
#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace rpc {

// Keeps a reaction to the client's going in place; dropping it takes the
// reaction back, waiting for it first if it is running.
class GoneWatch {
 public:
  GoneWatch() = default;
  explicit GoneWatch(std::move_only_function<void()> release) : release_(std::move(release)) {}
  GoneWatch(GoneWatch&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  GoneWatch& operator=(GoneWatch&&) = delete;
  ~GoneWatch() {
    if (release_) release_();
  }

 private:
  std::move_only_function<void()> release_;
};

// One request as a handler sees it: its head, its body as it arrives, and the
// response it sends back. A response is either headers alone (ending it), or
// headers, data and then trailers. Sending after the response has ended, or
// once the client has gone, does nothing.
class ServerCall {
 public:
  virtual ~ServerCall() = default;

  virtual const RequestHead& head() const = 0;

  // The next piece of the request body, or nullopt at its end. Fails with a
  // status when the body cannot be read to its end (the client went away,
  // or its encoding is broken).
  virtual runtime::Task<std::expected<std::optional<std::string>, Status>> read_body() = 0;

  // Starts the response; `end` makes it a response without body.
  virtual runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) = 0;

  // Sends body bytes; waits while much is still unsent.
  virtual runtime::Task<void> send_data(std::string bytes) = 0;

  // Ends the body, with these trailers (none: the body just ends).
  virtual runtime::Task<void> send_trailers(Headers trailers) = 0;

  // Whether headers have been sent.
  virtual bool response_started() const = 0;

  // Whether the client went away: a reset stream, a closed connection.
  virtual bool client_gone() const = 0;

  // Completes once the client has gone away. A handler that is waiting here
  // when its client goes is left to end by itself, promptly; any other
  // handler still running then is aborted.
  virtual runtime::Task<void> wait_client_gone() = 0;

  // Runs `react` once the client has gone away, at once when it already
  // has, for as long as the watch is kept. It runs on the thread that
  // notices, so it must be short and never wait. A handler that keeps a
  // watch is left to end by itself when its client goes, as one waiting in
  // wait_client_gone() is: `react` is how it learns to.
  virtual GoneWatch on_client_gone(std::move_only_function<void()> react) = 0;
};

// What a route leads to. `call` answers the request, whatever it holds.
class Service {
 public:
  virtual ~Service() = default;
  virtual runtime::Task<void> call(ServerCall& call) = 0;
};

// A call that passes everything on to another; layers override what they
// change.
class ForwardingCall : public ServerCall {
 public:
  explicit ForwardingCall(ServerCall& inner) : inner_(inner) {}

  const RequestHead& head() const override { return inner_.head(); }
  runtime::Task<std::expected<std::optional<std::string>, Status>> read_body() override {
    return inner_.read_body();
  }
  runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) override {
    return inner_.send_headers(status, std::move(headers), end);
  }
  runtime::Task<void> send_data(std::string bytes) override {
    return inner_.send_data(std::move(bytes));
  }
  runtime::Task<void> send_trailers(Headers trailers) override {
    return inner_.send_trailers(std::move(trailers));
  }
  bool response_started() const override { return inner_.response_started(); }
  bool client_gone() const override { return inner_.client_gone(); }
  runtime::Task<void> wait_client_gone() override { return inner_.wait_client_gone(); }
  GoneWatch on_client_gone(std::move_only_function<void()> react) override {
    return inner_.on_client_gone(std::move(react));
  }

 protected:
  ServerCall& inner_;
};

}  // namespace rpc
