#include <variant>

#include "gen_proto/ondara_manager/method_adapter.hpp"

namespace gen_proto::ondara_manager {

namespace {

runtime::Task<void> send_items(const ClientMonitoringStream& stream, rpc::ServerCall& call) {
  co_await rpc::start_stream(call);
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      // Ended early: its client has gone, and nothing more goes out.
      if (call.client_gone()) co_return;
      co_await rpc::finish_stream(call, rpc::Status());
      co_return;
    }
    if (!*item) {
      co_await rpc::finish_stream(call, item->error());
      co_return;
    }
    co_await rpc::send_stream_message(call, encode(**item));
  }
}

}  // namespace

runtime::Task<void> serve_client_monitoring(std::shared_ptr<const OndaraManager> handlers,
                                            rpc::ServerCall& call) {
  auto request = co_await read_method_request<pb::Empty>(call);
  if (!request) {
    co_await rpc::send_status(call, request.error());
    co_return;
  }
  auto outcome = co_await handlers->start_client_monitoring(std::move(*request));
  handlers.reset();
  if (!outcome) {
    co_await rpc::send_status(call, outcome.error());
    co_return;
  }
  const ClientMonitoringStream stream = std::move(*outcome);
  // The call ends with the stream or with the client, whichever goes first.
  // The client's going ends the stream, so the sending returns by itself:
  // tens of thousands of calls of one connection end at little cost.
  const auto watch = call.on_client_gone([&stream] { stream.close(); });
  co_await send_items(stream, call);
}

}  // namespace gen_proto::ondara_manager
