/*
 * Turns replies and statuses into the head, data and trailers of a ServerCall. The HTTP status is
 * 200 even for failures, since the outcome travels in grpc-status. A stream needs start_stream
 * first, then its messages, then finish_stream once; the other senders each make a complete
 * response by themselves.
 */
#include "rpc/grpc_replies.hpp"

#include "rpc/percent_encoding.hpp"

namespace rpc {

namespace {

constexpr std::string_view kGrpcContentType = "application/grpc";

// Built outside the coroutines: g++ 12 cannot take these initializer lists there.
Headers grpc_head() {
  return {{"content-type", std::string(kGrpcContentType)}};
}
Headers unimplemented_head() {
  return {{"grpc-status", "12"}, {"content-type", std::string(kGrpcContentType)}};
}
Headers ok_trailers() {
  return {{"grpc-status", "0"}};
}

}  // namespace

Headers status_fields(const Status& status) {
  Headers fields;
  // The code goes out as a decimal number, as in "12" for unimplemented.
  fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) {
    fields.emplace_back("grpc-message", percent_encode_grpc_message(status.message));
  }
  for (const auto& entry : status.metadata) fields.push_back(entry);
  return fields;
}

runtime::Task<void> send_reply(ServerCall& call, std::string_view message) {
  // `false` leaves the response open for the message and the trailers that follow.
  co_await call.send_headers(200, grpc_head(), false);
  co_await call.send_data(frame_message(message));
  co_await call.send_trailers(ok_trailers());
}

runtime::Task<void> send_status(ServerCall& call, const Status& status) {
  Headers headers = grpc_head();
  // The temporary list lives as long as the loop, so its fields can be moved out.
  for (auto& field : status_fields(status)) headers.push_back(std::move(field));
  co_await call.send_headers(200, std::move(headers), true);
}

runtime::Task<void> send_unimplemented_method(ServerCall& call) {
  // Not sent through send_status, which would put content-type ahead of grpc-status.
  co_await call.send_headers(200, unimplemented_head(), true);
}

runtime::Task<void> start_stream(ServerCall& call) {
  co_await call.send_headers(200, grpc_head(), false);
}

runtime::Task<void> send_stream_message(ServerCall& call, std::string_view message) {
  co_await call.send_data(frame_message(message));
}

runtime::Task<void> finish_stream(ServerCall& call, const Status& status) {
  // The same fields send_status puts in the head go into the trailers here, because the head left
  // with start_stream.
  co_await call.send_trailers(status_fields(status));
}

}  // namespace rpc
