/*
 * Answers two RPC paths with replies built from the request itself, so a test steers the handler
 * through its request fields. A call is matched on its path, decoded and optionally delayed, then
 * ends as one unary reply or as a stream. While it runs, it updates the counters of a Probe shared
 * with whoever made the service. Those counters are atomic, so a test can read them while handlers
 * are still running.
 */
#include "echo_service.hpp"

#include <chrono>
#include <variant>

#include "echo.pb.h"
#include "rpc/grpc_messages.hpp"
#include "rpc/grpc_replies.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace rpc_test {

namespace {

std::expected<EchoRequest, rpc::Status> decode(std::string_view bytes) {
  EchoRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(rpc::Status::internal("failed to decode EchoRequest"));
  }
  return request;
}

// The size is that of the parsed request serialized again, not a count of the bytes that arrived.
std::string reply_bytes(const EchoRequest& request, int index) {
  EchoReply reply;
  reply.set_text(request.text());
  reply.set_index(index);
  reply.set_request_bytes(static_cast<std::int64_t>(request.ByteSizeLong()));
  return reply.SerializeAsString();
}

rpc::Status requested_status(const EchoRequest& request) {
  rpc::Status status(static_cast<rpc::StatusCode>(request.status_code()), request.status_message());
  status.metadata.emplace_back("x-echo-detail", "from the handler");
  return status;
}

class EchoService : public rpc::Service {
 public:
  explicit EchoService(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  runtime::Task<void> call(rpc::ServerCall& call) override {
    std::string_view path = call.head().path();
    if (path != "/rpc_test.Echo/Unary" && path != "/rpc_test.Echo/Stream") {
      co_await rpc::send_unimplemented_method(call);
      co_return;
    }
    auto request = co_await rpc::read_request<EchoRequest>(call, decode);
    if (!request) {
      co_await rpc::send_status(call, request.error());
      co_return;
    }
    // Starts only once the request has decoded, so unknown paths and undecodable bodies leave the
    // counters alone. It lives in the coroutine frame: destroying a suspended handler runs its
    // destructor with `finished` still false, which counts as a cancellation.
    Running running(*probe_);
    if (request->delay_ms() > 0)
      co_await runtime::sleep(std::chrono::milliseconds(request->delay_ms()));
    if (path == "/rpc_test.Echo/Unary") {
      if (request->status_code() != 0) {
        co_await rpc::send_status(call, requested_status(*request));
      } else {
        co_await rpc::send_reply(call, reply_bytes(*request, 0));
      }
    } else {
      co_await stream(call, *request);
    }
    running.finished = true;
  }

 private:
  // Counts handlers in flight, and those cancelled on the way.
  struct Running {
    explicit Running(Probe& p) : probe(p) {
      ++probe.calls;
      int now = ++probe.running;
      int most = probe.most_running.load();
      // A failed exchange reloads `most`. With `now` 3 and `most` 2, a handler that stores 4 in
      // between makes the exchange fail, and the loop ends on 4.
      while (now > most && !probe.most_running.compare_exchange_weak(most, now)) {
      }
    }
    ~Running() {
      --probe.running;
      if (!finished) ++probe.cancelled;
    }
    Probe& probe;
    bool finished = false;
  };

  runtime::Task<void> stream(rpc::ServerCall& call, const EchoRequest& request) {
    co_await rpc::start_stream(call);
    if (request.count() == -1) {
      co_await rpc::send_stream_message(call, reply_bytes(request, 0));
      co_await call.wait_client_gone();
      ++probe_->saw_client_gone;
      co_return;
    }
    if (request.count() == -2) {
      co_await rpc::send_stream_message(call, reply_bytes(request, 0));
      auto told = runtime::channel<std::monostate>(1);
      // The callback only makes a non-waiting send, and the one slot keeps the signal if it comes
      // before the receive. `told` is declared first, so it outlives `watch`.
      const auto watch = call.on_client_gone([&sender = told.first] { (void)sender.try_send({}); });
      (void)co_await told.second.recv();
      ++probe_->saw_client_gone;
      co_return;
    }
    // A count of 0 sends no message, only the final status.
    for (int i = 0; i < request.count(); ++i) {
      co_await rpc::send_stream_message(call, reply_bytes(request, i));
    }
    rpc::Status end;
    if (request.status_code() != 0) end = requested_status(request);
    co_await rpc::finish_stream(call, end);
  }

  std::shared_ptr<Probe> probe_;
};

}  // namespace

std::shared_ptr<rpc::Service> make_echo_service(std::shared_ptr<Probe> probe) {
  return std::make_shared<EchoService>(std::move(probe));
}

std::string echo_body(std::string_view text) {
  EchoRequest request;
  request.set_text(std::string(text));
  return rpc::frame_message(request.SerializeAsString());
}

}  // namespace rpc_test
